#include "main.h"

#include "app.h"
#include "app_controller.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "ui/components/app_mark.h"
#include "ui/dialog_file_picker.h"

#include <QApplication>

#include <malloc.h>

int pirveMain(int argc, char **argv, const TelevisionParts *television, ScreenMirrorFactory screenMirror)
{
    // glibc's moving mmap threshold made the first large upload of a process
    // several times slower than later ones; a fixed threshold keeps it steady.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Fixing it also fixes the trim threshold at 128 KiB: every freed read
    // buffer of an upload handed its pages back and the next one faulted
    // them in anew (page faults stood out in the receiver's profile).
    mallopt(M_TRIM_THRESHOLD, 8 << 20);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pirve"));
    QApplication::setOrganizationName(QStringLiteral("Pirve"));
    // Desktops match the windows to the installed launcher by this name.
    QGuiApplication::setDesktopFileName(television ? QStringLiteral("pirve-tv") : QStringLiteral("pirve"));
    QApplication::setWindowIcon(appIcon());

    const BuildKind kind = television ? BuildKind::Television : BuildKind::Desktop;
    std::unique_ptr<PlatformBridge> bridge = television ? television->bridge() : std::make_unique<PlatformBridge>();

    AppController controller(std::move(bridge), SecureStorage::createDefault());
    TvCompanionApp root(&controller, kind);
    if (television) {
        controller.setReceiverFactory(television->receiver);
        root.setReceiverPage(television->receiverPage);
    }
    controller.setScreenMirrorFactory(std::move(screenMirror));
    controller.setFilePicker(std::make_shared<DialogFilePicker>(&root));
    root.showInitial();
    controller.initialize(); // not awaited: the first frame shows the loading screen
    return application.exec();
}
