// A discovery reply is any datagram that reaches the companion's socket
// during a search, from any program on the network: it becomes a listed
// television or is dropped, never a crash or an escaping exception.
#include "fuzz_support.h"
#include "services/local_network/discovery.h"

#include <QHostAddress>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QHostAddress sender(QStringLiteral("192.0.2.9"));
    static const QHostAddress senderV6(QStringLiteral("2001:db8::9"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const std::optional<TvDevice> device = DeviceDiscoveryService::readReply(bytes, sender);
    if (device) {
        // Listed where the datagram came from, whatever "host" it claims.
        if (device->host != QLatin1String("192.0.2.9"))
            fuzzing::broken("a discovery reply chose its own address");
        const TvDevice again = TvDevice::fromJson(device->toJson(), device->host);
        if (again.toJson() != device->toJson())
            fuzzing::broken("a listed television does not survive its own JSON form");
    }
    // The search is IPv4 only: nothing from an IPv6 sender is listed.
    if (DeviceDiscoveryService::readReply(bytes, senderV6))
        fuzzing::broken("a reply from an IPv6 sender was listed");
    return 0;
}
