#include "media/heif_reader.h"

#include "media/heif_module.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>

#include <dlfcn.h>

Q_LOGGING_CATEGORY(lcHeif, "pirve.media.heif", QtCriticalMsg)

namespace media {

namespace {

// Where the module is: beside the installed program (its libdir's pirve
// folder, given relative to the bindir), else where this build made it, but
// only for a program that runs from that build tree: an installed one never
// loads code from wherever its package happened to be built.
QStringList modulePlaces()
{
    const QString programDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    QStringList places;
    if (!programDir.isEmpty())
        places << programDir + QStringLiteral("/" PIRVE_HEIF_MODULE_FROM_BINDIR);
    const QString buildTree = QFileInfo(QStringLiteral(PIRVE_BUILD_TREE)).canonicalFilePath();
    if (!buildTree.isEmpty() && programDir.startsWith(buildTree + QLatin1Char('/')))
        places << QStringLiteral(PIRVE_HEIF_MODULE_BUILT);
    return places;
}

heif::DecodeFunction openModule()
{
    QElapsedTimer timer;
    timer.start();
    for (const QString &place : modulePlaces()) {
        if (!QFileInfo::exists(place))
            continue;
        // Kept open for the life of the process, as libheif's registry is.
        void *module = dlopen(QFile::encodeName(place).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            qCWarning(lcHeif) << "the HEIF module does not load:" << dlerror();
            continue;
        }
        auto *decode = reinterpret_cast<heif::DecodeFunction>(dlsym(module, heif::kEntryPoint));
        if (decode && decode(nullptr, 0, {}, false, nullptr) == heif::kModuleVersion) {
            qCInfo(lcHeif) << "HEIF module" << place << "opened in" << timer.nsecsElapsed() / 1000 << "µs";
            return decode;
        }
        qCWarning(lcHeif) << "the HEIF module" << place << "is not this program's";
    }
    qCWarning(lcHeif) << "no HEIF module: HEIF pictures cannot be shown";
    return nullptr;
}

} // namespace

DecodedImage decodeHeif(const QByteArray &data, QSize bounds, bool preferThumbnail)
{
    // Opened once, by whichever decoding thread comes first; the others wait
    // for that (a function-local static is initialised exactly once).
    static const heif::DecodeFunction decode = openModule();
    DecodedImage result;
    heif::Decoded decoded;
    if (decode && !data.isEmpty())
        decode(data.constData(), data.size(), bounds, preferThumbnail, &decoded);
    switch (decoded.outcome) {
    case heif::Outcome::Decoded:
        result.image = std::move(decoded.image);
        result.fullSize = decoded.fullSize;
        break;
    case heif::Outcome::TooLarge:
        result.problem = problemTooLarge(decoded.fullSize);
        break;
    case heif::Outcome::NoDecoder:
        result.problem = problemNoHeifDecoder();
        result.fullSize = decoded.fullSize;
        break;
    case heif::Outcome::Unreadable:
        result.problem = problemUnreadable();
        result.fullSize = decoded.fullSize;
        break;
    }
    return result;
}

} // namespace media
