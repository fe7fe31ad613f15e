#include "receiver/receiver_start.h"

#include "app_controller.h"
#include "domain/app_error.h"
#include "domain/logging.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"
#include "receiver/phone_listener.h"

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
    // GStreamer and the mirroring plug-ins are loaded by the first offer, not
    // on a pairing: loaded then, they kept some 37 MB resident in a
    // television that was paired with and never mirrored to.
    // A code drawn anew because of wrong guesses: the screen must show it.
    QObject::connect(server.get(), &LocalTvServer::pairCodeRenewed, &controller,
                     [&controller] { controller.notify(); });
    // Pairing open again after such a closing: the screen's notice goes.
    QObject::connect(server.get(), &LocalTvServer::pairingReopened, &controller,
                     [&controller] { controller.notify(); });
    // Phones without the app: the page the television serves. It lives as
    // long as the server; the screen finds it there for its QR code.
    auto phones = new PhoneListener(server.get());
    QObject::connect(phones, &PhoneListener::events, &controller, &AppController::handleReceiverEvent);
    QObject::connect(phones, &PhoneListener::pageAddressRenewed, &controller, [&controller] { controller.notify(); });
    co_await server->start();
    try {
        phones->start();
    } catch (const AppError &error) {
        // The companions are served all the same; the phone code stays off
        // the screen.
        qCWarning(lcServer) << "the phone page is not served:" << error.message();
        delete phones;
    }
}
