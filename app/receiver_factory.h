#pragma once

#include <QCoroTask>

class AppController;

// What a television build adds to the controller. Companions are built
// without one, so they carry none of the receiver's code (server, mirroring,
// key injection).
class ReceiverFactory {
public:
    virtual ~ReceiverFactory() = default;

    // The receiver start-up: the mirroring receiver, the device identity, the
    // local server and the subscription to its events; the mirroring receiver
    // and the server are handed to the controller's attachReceiver.
    virtual QCoro::Task<> startReceiver(AppController &controller) = 0;
};
