#pragma once

// The television's server as most tests need it: a fresh identity kept in
// `storage`, no mirroring (an offer is answered with nothing, a stop does
// nothing). Ports and start are left to the test.

#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "services/secure_storage.h"

#include <memory>

namespace testing {

inline std::unique_ptr<LocalTvServer> plainTvServer(const std::shared_ptr<SecureStorage> &storage)
{
    return std::make_unique<LocalTvServer>(
        std::make_shared<DeviceIdentity>(storage), [](Json) -> QCoro::Task<Json> { co_return Json::object(); },
        []() -> QCoro::Task<> { co_return; }, storage);
}

} // namespace testing
