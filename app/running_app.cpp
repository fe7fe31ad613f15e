/*
 * Puts the program together from two long-lived objects, the controller and the root window that
 * reads it. The constructor sets the Qt application's identity, takes the television or the
 * desktop parts depending on whether `television` is null, and hands them to both objects. Only
 * start() sets the controller going, so by then the wiring is complete.
 */
#include "running_app.h"

#include "app.h"
#include "app_controller.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "ui/components/app_mark.h"
#include "ui/dialog_file_picker.h"

#include <QApplication>

RunningApp::RunningApp(Options options)
{
    QApplication::setApplicationName(QStringLiteral("Pirve"));
    QApplication::setOrganizationName(QStringLiteral("Pirve"));
    const TelevisionParts *television = options.television;
    // Desktops match the windows to the installed launcher by this name.
    QGuiApplication::setDesktopFileName(television ? QStringLiteral("pirve-tv") : QStringLiteral("pirve"));
    QApplication::setWindowIcon(appIcon());

    const BuildKind kind = television ? BuildKind::Television : BuildKind::Desktop;
    std::unique_ptr<PlatformBridge> bridge = television ? television->bridge() : std::make_unique<PlatformBridge>();
    // createDefault() runs only when the caller brought no store.
    std::shared_ptr<SecureStorage> storage =
        options.storage ? std::move(options.storage) : SecureStorage::createDefault();

    m_controller = std::make_unique<AppController>(std::move(bridge), std::move(storage));
    m_root = std::make_unique<TvCompanionApp>(m_controller.get(), kind);
    if (television) {
        m_controller->setReceiverFactory(television->receiver);
        m_root->setReceiverPage(television->receiverPage);
    }
    m_controller->setScreenMirrorFactory(std::move(options.screenMirror));
    // The picker takes the root as a plain pointer, so the root has to exist first.
    m_controller->setFilePicker(std::make_shared<DialogFilePicker>(m_root.get()));
}

// The root goes first: its pages read the controller until they are gone.
RunningApp::~RunningApp() { m_root.reset(); }

QWidget *RunningApp::root() const { return m_root.get(); }

void RunningApp::start() { m_controller->initialize(); }
