#pragma once

enum class BuildKind { Desktop, Television };

// The app's entry point: creates the controller, shows the root, then starts
// initialize() without waiting for it.
int pirveMain(int argc, char **argv, BuildKind kind);
