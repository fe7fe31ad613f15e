#pragma once

#include "domain/models.h"

#include <optional>

// The remote command a key press stands for: a remote's keys arrive as key
// presses through the platform (uinput turns "back" into Escape, "home" into
// HomePage), and a keyboard works the same way, on the television and on the
// companion's remote page. Space is left to whoever owns the focus: on a
// desktop it presses the focused button.
std::optional<RemoteCommand> remoteCommandForKey(int qtKey);
