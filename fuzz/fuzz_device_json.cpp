// Device descriptions and stored pairings come from other machines (discovery
// replies, pairing answers, GET /v1/device) and from storage: any bytes must
// end in a record or in an AppError, never in a crash.
#include "domain/app_error.h"
#include "domain/models.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    Json object;
    try {
        object = Json::parse(text, text + size);
    } catch (const Json::exception &) {
        return 0;
    }
    if (!object.is_object())
        return 0;
    try {
        const TvDevice device = TvDevice::fromJson(object, QStringLiteral("192.0.2.7"));
        // What we read back out must read in again as the same device.
        const TvDevice again = TvDevice::fromJson(device.toJson(), QStringLiteral("192.0.2.7"));
        if (again.toJson() != device.toJson())
            fuzzing::broken("a device description does not survive its own JSON form");
    } catch (const AppError &) {
    }
    try {
        const PairedTv paired = PairedTv::fromJson(object);
        const PairedTv again = PairedTv::fromJson(paired.toJson());
        if (again.toJson() != paired.toJson())
            fuzzing::broken("a stored pairing does not survive its own JSON form");
    } catch (const AppError &) {
    }
    return 0;
}
