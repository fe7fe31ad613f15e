// The answer to a pairing request comes from whatever answered on the
// television's address with the pinned certificate. Input: the content type
// on the first line, the body after it. The answer becomes a pairing that
// can be stored and read back, or an AppError; nothing else escapes.
#include "domain/app_error.h"
#include "fuzz_support.h"
#include "services/local_network/tv_api_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::application();
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype end = input.indexOf('\n');
    const QByteArray contentType = end < 0 ? QByteArray() : input.left(end);
    const QByteArray body = end < 0 ? input : input.mid(end + 1);

    PairedTv paired;
    try {
        paired = TvApiClient::readPairingAnswer(body, contentType, QStringLiteral("192.0.2.9"));
    } catch (const AppError &) {
        return 0;
    }
    if (paired.device.host != QLatin1String("192.0.2.9"))
        fuzzing::broken("a pairing answer moved the television to another address");
    // What is stored after a pairing must read back as the same pairing.
    try {
        const PairedTv again = PairedTv::fromJson(paired.toJson());
        if (again.toJson() != paired.toJson())
            fuzzing::broken("a granted pairing does not survive its stored form");
    } catch (const AppError &) {
        fuzzing::broken("a granted pairing cannot be read back from its stored form");
    }
    return 0;
}
