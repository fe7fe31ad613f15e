#pragma once

// The television's server as most tests need it: a fresh identity kept in
// `storage`, no mirroring (an offer is answered with nothing, a stop does
// nothing). Ports and start are left to the test.

#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "domain/app_error.h"
#include "services/secure_storage.h"
#include "support/support_files.h"
#include "support/task_wait.h"

#include <memory>

namespace testing {

inline std::unique_ptr<LocalTvServer> plainTvServer(const std::shared_ptr<SecureStorage> &storage)
{
    return std::make_unique<LocalTvServer>(
        std::make_shared<DeviceIdentity>(storage), [](Json) -> QCoro::Task<Json> { co_return Json::object(); },
        []() -> QCoro::Task<> { co_return; }, storage);
}

// Starts `server` on ports that were free a moment ago. Another program may
// take such a port between its choice and the bind ("address in use"):
// fresh ones are then tried. A start that fails leaves nothing bound.
inline void startOnFreePorts(LocalTvServer &server)
{
    for (int tries = 1;; ++tries) {
        server.setPorts(freePort(false), freePort(true));
        try {
            wait(server.start());
            return;
        } catch (const AppError &) {
            if (tries == 5)
                throw;
        }
    }
}

} // namespace testing
