#include "receiver/receiver_start.h"

#include "app_controller.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"

QCoro::Task<> TelevisionReceiverFactory::startReceiver(AppController &controller)
{
    auto mirror = std::make_shared<MirrorReceiverService>();
    co_await mirror->initialize();
    mirror->onMirroringChanged = [&controller](bool) { controller.notify(); };

    auto identity = std::make_shared<DeviceIdentity>(controller.storage());
    MirrorReceiverService *receiver = mirror.get();
    auto server = std::make_shared<LocalTvServer>(
        identity, [receiver](Json offer) { return receiver->acceptOffer(std::move(offer)); },
        [receiver]() { return receiver->stop(); }, controller.storage());
    // Handed over before the start: a server whose start fails still gives
    // the receiver screen something to show.
    controller.attachReceiver(mirror, server);
    // Subscribed before the start: whatever the server answers 200 for, from
    // its first request on, reaches the controller.
    QObject::connect(server.get(), &LocalTvServer::events, &controller, &AppController::handleReceiverEvent);
    // Mirroring needs a pairing first: the platform is loaded then, in the
    // background, so the first offer seldom waits for it.
    QObject::connect(server.get(), &LocalTvServer::events, receiver, [receiver](const ReceiverEvent &event) {
        if (event.type == ReceiverEventType::paired) {
            QCoro::Task<> preparing = receiver->preparePlatform(); // runs on by itself
        }
    });
    // A code drawn anew because of wrong guesses: the screen must show it.
    QObject::connect(server.get(), &LocalTvServer::pairCodeRenewed, &controller,
                     [&controller] { controller.notify(); });
    // Pairing open again after such a closing: the screen's notice goes.
    QObject::connect(server.get(), &LocalTvServer::pairingReopened, &controller,
                     [&controller] { controller.notify(); });
    co_await server->start();
}
