#pragma once

#include "receiver_factory.h"

// The receiver role of a television build: starts the mirroring receiver and
// the local server for the controller.
class TelevisionReceiverFactory final : public ReceiverFactory {
public:
    QCoro::Task<> startReceiver(AppController &controller) override;
};
