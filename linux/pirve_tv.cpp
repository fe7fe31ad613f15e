#include "main.h"
#include "ui/tv/television_parts.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <gst/gst.h>

#include <chrono>
#include <cstring>

#include <sys/resource.h>

namespace {

constexpr char kPrepareMedia[] = "--prepare-media";

// GStreamer's plug-in registry is built by the first process that loads
// GStreamer and finds none, or finds plug-ins changed since (a new box, an
// updated package): most of a second, which the first video after that would
// wait for. A short-lived child of ours builds it on disk a little after the
// start, at the lowest priority; the television itself still loads nothing of
// GStreamer until a video or a mirroring session comes, and then finds the
// registry made.
void prepareMediaRegistry()
{
    QTimer::singleShot(std::chrono::seconds(3), QCoreApplication::instance(), [] {
        // By its own executable, not by name: the same build, wherever it lies.
        QProcess::startDetached(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(kPrepareMedia)});
    });
}
Q_COREAPP_STARTUP_FUNCTION(prepareMediaRegistry)

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], kPrepareMedia) == 0) {
        ::setpriority(PRIO_PROCESS, 0, 19);
        GError *error = nullptr;
        const bool loaded = gst_init_check(nullptr, nullptr, &error); // writes the registry
        g_clear_error(&error);
        return loaded ? 0 : 1;
    }
    const TelevisionParts parts = televisionParts();
    return pirveMain(argc, argv, &parts);
}
