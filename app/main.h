#pragma once

#include "services/screen_mirror.h"

#include <functional>
#include <memory>

class AppController;
class BasePage;
class PlatformBridge;
class ReceiverFactory;

enum class BuildKind { Desktop, Television };

// What a television build adds to the app; the companions pass none, so
// their programs hold no receiver code.
struct TelevisionParts {
    std::function<std::unique_ptr<PlatformBridge>()> bridge;
    std::shared_ptr<ReceiverFactory> receiver;
    std::function<BasePage *(AppController *)> receiverPage;
};

// The app's entry point: creates the controller, shows the root, then starts
// initialize() without waiting for it. With `television`, runs the
// television build. `screenMirror` makes the screen senders of a companion
// that can mirror its screen.
int pirveMain(int argc, char **argv, const TelevisionParts *television = nullptr,
              ScreenMirrorFactory screenMirror = {});
