#pragma once

// Lets a test put a controller straight into a state that its own actions
// would reach only through a real television or a long exchange: a screen is
// then checked for that state alone. Production code writes the state only
// inside the controller and its jobs.

#include "app_controller.h"

#include <memory>

struct ControllerTestHook {
    static ControllerState &state(AppController &controller) { return controller.m_state; }
    static std::shared_ptr<LocalTvServer> &server(AppController &controller) { return controller.m_server; }
    static std::shared_ptr<MirrorReceiverService> &mirror(AppController &controller) { return controller.m_mirror; }
};

namespace testing {

inline ControllerState &stateOf(AppController &controller) { return ControllerTestHook::state(controller); }

} // namespace testing
