#include "services/local_network/discovery.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "domain/wire_text.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>

// Strict UTF-8 → JSON object → TvDevice with the sender as host; anything
// that fails on the way is dropped (any program may send to this port), with
// a debug line naming the sender and the reason, never the content.
std::optional<TvDevice> DeviceDiscoveryService::readReply(const QByteArray &bytes, const QHostAddress &sender)
{
    const QString from = sender.toString();
    if (!decodeUtf8Strict(bytes)) {
        qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not valid UTF-8";
        return std::nullopt;
    }
    try {
        const Json object = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!object.is_object()) {
            qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not a JSON object";
            return std::nullopt;
        }
        bool ok = false;
        const QHostAddress host(sender.toIPv4Address(&ok));
        if (!ok) {
            qCDebug(lcClient) << "discovery: dropped a reply from" << from << "which is not an IPv4 address";
            return std::nullopt;
        }
        return TvDevice::fromJson(object, host.toString());
    } catch (const std::exception &) {
        // The parser's message would quote what it read; the reason is enough.
        qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not JSON or not a device";
        return std::nullopt;
    }
}

QCoro::Task<std::vector<TvDevice>> DeviceDiscoveryService::discover()
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        throw AppError::platform(socket.errorString());
    // Qt sets SO_BROADCAST on every UDP socket it binds.

    std::vector<QString> order;
    QHash<QString, TvDevice> table;
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            if (!datagram.isValid()) {
                qCDebug(lcClient) << "discovery: a datagram could not be received:" << socket.errorString();
                continue;
            }
            if (auto device = readReply(datagram.data(), datagram.senderAddress())) {
                if (!table.contains(device->id))
                    order.push_back(device->id);
                table.insert(device->id, *device);
            }
        }
    });

    const QByteArray probe(kDiscoveryProbe);
    if (socket.writeDatagram(probe, target, targetPort) < 0)
        throw AppError::platform(socket.errorString());

    QTimer window;
    window.setSingleShot(true);
    window.start(kWindow);
    co_await window;

    socket.disconnect();
    socket.close();
    std::vector<TvDevice> devices;
    devices.reserve(order.size());
    for (const QString &id : order)
        devices.push_back(table.value(id));
    co_return devices;
}
