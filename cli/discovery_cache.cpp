/*
 * Keeps the last search's devices as a JSON array in the user's cache directory and picks one of
 * them by what the user typed. Saving throws when the file cannot be written, whereas loading
 * treats a missing or malformed file as no list at all.
 */
#include "discovery_cache.h"

#include "domain/app_error.h"
#include "domain/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace DiscoveryCache {

QString path()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/pirve/last-search.json");
}

void save(const std::vector<TvDevice> &devices)
{
    Json list = Json::array();
    for (const TvDevice &device : devices)
        list.push_back(device.toJson());
    const QString file = path();
    // A directory that could not be made shows up as a failed open below.
    QDir().mkpath(QFileInfo(file).path());
    // QSaveFile writes to a temporary file and replaces the old list only on commit, so a failed
    // write leaves the earlier list intact.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(list.dump())) < 0 || !out.commit())
        throw AppError::platform(out.errorString());
}

std::optional<std::vector<TvDevice>> load()
{
    QFile in(path());
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = in.readAll();
    try {
        const Json list = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!list.is_array()) {
            qCDebug(lcClient) << "the last search's list is not a list; searching again";
            return std::nullopt;
        }
        std::vector<TvDevice> devices;
        // An entry that throws a standard exception discards the whole list, so the numbers of the
        // other devices never shift.
        for (const Json &object : list)
            devices.push_back(TvDevice::fromJson(object));
        return devices;
    } catch (const std::exception &) {
        // A damaged list is as good as none: search again.
        qCDebug(lcClient) << "the last search's list is damaged; searching again";
        return std::nullopt;
    }
}

std::optional<TvDevice> select(const std::vector<TvDevice> &devices, const QString &selector)
{
    bool isNumber = false;
    const int number = selector.toInt(&isNumber);
    // A selector that reads as an integer is only ever a position: with three devices "2" gives
    // devices[1], while "0" and "4" give nothing.
    if (isNumber) {
        if (number >= 1 && size_t(number) <= devices.size())
            return devices[size_t(number) - 1];
        return std::nullopt;
    }
    // With a bare host the first match wins; adding the port tells apart entries that share a
    // host.
    for (const TvDevice &device : devices) {
        if (selector == device.host || selector == device.host + QLatin1Char(':') + QString::number(device.port))
            return device;
    }
    return std::nullopt;
}

} // namespace DiscoveryCache
