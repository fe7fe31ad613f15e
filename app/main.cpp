/*
 * Tunes the heap before QApplication exists, then runs the event loop; the app is declared after
 * QApplication, so it is destroyed first.
 */
#include "main.h"

#include "app.h"

#include <QApplication>

#include "domain/heap_tuning.h"

int pirveMain(int argc, char **argv, const TelevisionParts *television, ScreenMirrorFactory screenMirror)
{
    heap_tuning::forStreaming();

    QApplication application(argc, argv);
    RunningApp app({television, std::move(screenMirror), nullptr});
    static_cast<TvCompanionApp *>(app.root())->showInitial();
    app.start(); // not awaited: the first frame shows the loading screen
    return application.exec();
}
