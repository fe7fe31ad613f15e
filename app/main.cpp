#include "main.h"

#include "app.h"

#include <QApplication>

#ifdef Q_OS_LINUX
#include <malloc.h>
#endif

int pirveMain(int argc, char **argv, const TelevisionParts *television, ScreenMirrorFactory screenMirror)
{
#ifdef Q_OS_LINUX
    // glibc's moving mmap threshold made the first large upload of a process
    // several times slower than later ones; a fixed threshold keeps it steady.
    // Above the largest piece of the phone page's upload socket (4 MiB and
    // its seal): each of those, mapped and unmapped on its own, came with
    // a thousand page faults and 4 MiB of zeroing.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    // Fixing it also fixes the trim threshold at 128 KiB: every freed read
    // buffer of an upload handed its pages back and the next one faulted
    // them in anew (page faults stood out in the receiver's profile).
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif

    QApplication application(argc, argv);
    RunningApp app({television, std::move(screenMirror), nullptr});
    static_cast<TvCompanionApp *>(app.root())->showInitial();
    app.start(); // not awaited: the first frame shows the loading screen
    return application.exec();
}
