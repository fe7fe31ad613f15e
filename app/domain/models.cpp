/*
 * Turns televisions and pairings into JSON and back, and remote commands into wire names and back.
 * Reading goes through the helpers at the top, which throw an AppError naming what is at fault, so
 * a caller gets a whole value or an exception. PairedTv nests a TvDevice and leaves its members to
 * TvDevice's own conversion.
 */
#include "domain/models.h"

#include "domain/app_error.h"

#include <cmath>

namespace {

[[noreturn]] void wrongType(const char *member, const char *expected, const Json &value)
{
    throw AppError::format(QStringLiteral("member \"%1\": expected %2, got %3")
                               .arg(QLatin1String(member), QLatin1String(expected), QLatin1String(value.type_name())));
}

// The pointer leads into `object`, so it must not outlive it. A null value is still found; the
// callers decide what null means.
const Json *member(const Json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

QString requiredString(const Json &object, const char *name)
{
    const Json *value = member(object, name);
    if (!value)
        throw AppError::format(QStringLiteral("missing member \"%1\"").arg(QLatin1String(name)));
    if (!value->is_string())
        wrongType(name, "a string", *value);
    return qs(value->get<std::string>());
}

// An explicit null counts as absent here, while requiredString refuses it as a wrong type. An
// empty string is kept and does not bring in the fallback.
QString optionalString(const Json &object, const char *name, const QString &fallback)
{
    const Json *value = member(object, name);
    if (!value || value->is_null())
        return fallback;
    if (!value->is_string())
        wrongType(name, "a string", *value);
    return qs(value->get<std::string>());
}

// Runs before the member lookups: in an array or a string they would find nothing, and the error
// would blame a missing member.
void requireObject(const Json &object, const char *what)
{
    if (!object.is_object())
        throw AppError::format(QStringLiteral("%1: expected a JSON object, got %2")
                                   .arg(QLatin1String(what), QLatin1String(object.type_name())));
}

} // namespace

Json TvDevice::toJson() const
{
    return Json{{"id", ss(id)}, {"name", ss(name)},           {"host", ss(host)},
                {"port", port}, {"publicKey", ss(publicKey)}, {"tlsFingerprint", ss(tlsFingerprint)}};
}

TvDevice TvDevice::fromJson(const Json &object, const std::optional<QString> &host)
{
    requireObject(object, "device");
    TvDevice device;
    device.id = requiredString(object, "id");
    device.name = optionalString(object, "name", QStringLiteral("Android TV"));
    device.host = host ? *host : requiredString(object, "host");

    // Absent or null leaves kDefaultApiPort in place.
    if (const Json *port = member(object, "port"); port && !port->is_null()) {
        if (!port->is_number())
            wrongType("port", "a number", *port);
        // A fractional port is cut toward zero. A value no port can have is
        // refused rather than wrapped into some other port.
        const double value = std::trunc(port->get<double>());
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // 65535.9 was cut to 65535 and passes; 65536 does not.
        if (!(value >= 0 && value <= 65535))
            throw AppError::format(QStringLiteral("member \"port\": %1 is not a port").arg(value));
        device.port = int(value);
    }
    device.publicKey = optionalString(object, "publicKey", QString());
    device.tlsFingerprint = optionalString(object, "tlsFingerprint", QString());
    return device;
}

// `path` brings its own leading slash: "v1" after port 45873 would give ":45873v1", which strict
// parsing turns into an invalid QUrl.
QUrl TvDevice::uri(const QString &path) const
{
    return QUrl(QStringLiteral("https://%1:%2%3").arg(host).arg(port).arg(path), QUrl::StrictMode);
}

Json PairedTv::toJson() const { return Json{{"device", device.toJson()}, {"token", ss(token)}}; }

PairedTv PairedTv::fromJson(const Json &object)
{
    requireObject(object, "pairing");
    const Json *device = member(object, "device");
    if (!device)
        throw AppError::format(QStringLiteral("missing member \"device\""));
    if (!device->is_object())
        wrongType("device", "an object", *device);
    PairedTv paired;
    // No host is passed along, so the nested device must carry its own "host".
    paired.device = TvDevice::fromJson(*device);
    paired.token = requiredString(object, "token");
    return paired;
}

QString remoteCommandName(RemoteCommand command)
{
    // Without a default label, a compiler that checks enum switches can report a command that has
    // no name.
    switch (command) {
    case RemoteCommand::up:
        return QStringLiteral("up");
    case RemoteCommand::down:
        return QStringLiteral("down");
    case RemoteCommand::left:
        return QStringLiteral("left");
    case RemoteCommand::right:
        return QStringLiteral("right");
    case RemoteCommand::select:
        return QStringLiteral("select");
    case RemoteCommand::back:
        return QStringLiteral("back");
    case RemoteCommand::home:
        return QStringLiteral("home");
    case RemoteCommand::volumeUp:
        return QStringLiteral("volumeUp");
    case RemoteCommand::volumeDown:
        return QStringLiteral("volumeDown");
    case RemoteCommand::playPause:
        return QStringLiteral("playPause");
    }
    return {};
}

// Searches through remoteCommandName, so both directions share one spelling. Case counts:
// "volumeup" finds nothing.
std::optional<RemoteCommand> remoteCommandFromName(const QString &name)
{
    for (RemoteCommand command : kAllRemoteCommands)
        if (remoteCommandName(command) == name)
            return command;
    return std::nullopt;
}
