#include "receiver/receiver_start.h"

#include "app_controller.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"

QCoro::Task<> TelevisionReceiverFactory::startReceiver(AppController &controller)
{
    controller.mirror = std::make_shared<MirrorReceiverService>();
    co_await controller.mirror->initialize();
    controller.mirror->onMirroringChanged = [&controller](bool) { controller.notify(); };

    auto identity = std::make_shared<DeviceIdentity>(controller.storage);
    MirrorReceiverService *receiver = controller.mirror.get();
    controller.server = std::make_shared<LocalTvServer>(
        identity, [receiver](Json offer) { return receiver->acceptOffer(std::move(offer)); },
        [receiver]() { return receiver->stop(); }, controller.storage);
    // Subscribed before the start: whatever the server answers 200 for, from
    // its first request on, reaches the controller.
    QObject::connect(controller.server.get(), &LocalTvServer::events, &controller, &AppController::handleReceiverEvent);
    // Mirroring needs a pairing first: the platform is loaded then, in the
    // background, so the first offer seldom waits for it.
    QObject::connect(controller.server.get(), &LocalTvServer::events, receiver, [receiver](const ReceiverEvent &event) {
        if (event.type == QLatin1String("paired")) {
            QCoro::Task<> preparing = receiver->preparePlatform(); // runs on by itself
        }
    });
    // A code drawn anew because of wrong guesses: the screen must show it.
    QObject::connect(controller.server.get(), &LocalTvServer::pairCodeRenewed, &controller,
                     [&controller] { controller.notify(); });
    // Pairing open again after such a closing: the screen's notice goes.
    QObject::connect(controller.server.get(), &LocalTvServer::pairingReopened, &controller,
                     [&controller] { controller.notify(); });
    co_await controller.server->start();
}
