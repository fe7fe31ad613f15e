#pragma once

#include "domain/models.h"

#include <optional>

// The remote command a key press stands for: a remote's keys arrive as key
// presses through the platform (uinput turns "back" into Escape, "home" into
// HomePage), and a keyboard on the box works the same way.
std::optional<RemoteCommand> remoteCommandForKey(int qtKey);
