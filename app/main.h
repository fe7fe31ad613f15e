#pragma once

#include "running_app.h"
#include "services/screen_mirror.h"

// The app's entry point: creates the controller, shows the root, then starts
// initialize() without waiting for it. With `television`, runs the
// television build. `screenMirror` makes the screen senders of a companion
// that can mirror its screen.
int pirveMain(int argc, char **argv, const TelevisionParts *television = nullptr,
              ScreenMirrorFactory screenMirror = {});
