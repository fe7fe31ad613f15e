#pragma once

#include "services/screen_mirror.h"

#include <functional>
#include <memory>

class AppController;
class BasePage;
class PlatformBridge;
class ReceiverFactory;
class SecureStorage;
class TvCompanionApp;
class QWidget;

// What a television build adds to the app; the companions pass none, so
// their programs hold no receiver code.
struct TelevisionParts {
    std::function<std::unique_ptr<PlatformBridge>()> bridge;
    std::shared_ptr<ReceiverFactory> receiver;
    std::function<BasePage *(AppController *)> receiverPage;
};

// Everything the app holds while it runs: the controller and the root window
// bound to it. Needs the application object to exist already.
class RunningApp {
public:
    struct Options {
        const TelevisionParts *television = nullptr;
        ScreenMirrorFactory screenMirror;
        // The secure store; the platform's default one when absent.
        std::shared_ptr<SecureStorage> storage;
    };

    explicit RunningApp(Options options);
    ~RunningApp();
    RunningApp(const RunningApp &) = delete;
    RunningApp &operator=(const RunningApp &) = delete;

    QWidget *root() const;
    AppController *controller() const { return m_controller.get(); }
    // Starts initialize() without waiting for it: the first frame shows the
    // loading screen.
    void start();

private:
    std::unique_ptr<AppController> m_controller;
    std::unique_ptr<TvCompanionApp> m_root;
};
