// A television's receiver without screens but with mirroring, for the
// mirroring benchmark: the real local API (pairing, /v1/mirror/offer and
// /v1/mirror/stop) in front of the mirroring receiver, until killed.
//
//   bench_mirror_receiver [api-port discovery-port]
//
// Prints JSON lines: first {"pairCode", "tlsFingerprint", "apiPort"} once it
// serves; then {"answerMs"} for every answered offer (from the route handing
// over the offer to the answer), {"mirroring"} for every report of the
// receiver, {"type", "message"} for every receiver event, and once a second
// {"frames", "width", "height"}: frames shown so far and the last one's size.

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"
#include "receiver/tls_identity.h"
#include "services/secure_storage.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

namespace {

void printLine(const Json &object)
{
    std::fputs((object.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> serve(MirrorReceiverService &mirror, LocalTvServer &server, QTimer &stats)
{
    try {
        co_await mirror.initialize();
        co_await server.start();
        printLine(Json{{"pairCode", ss(server.pairCode())},
                       {"tlsFingerprint", ss(server.tlsIdentity().fingerprint())},
                       {"apiPort", server.apiPort()}});
        stats.start(1000);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "receiver: %s\n", qPrintable(errorText(error)));
        QCoreApplication::exit(1);
    }
}

QCoro::Task<Json> timedAnswer(MirrorReceiverService &mirror, Json offer)
{
    QElapsedTimer clock;
    clock.start();
    Json answer = co_await mirror.acceptOffer(std::move(offer));
    printLine(Json{{"answerMs", double(clock.nsecsElapsed()) / 1e6}});
    co_return answer;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto storage = std::make_shared<MemorySecureStorage>();
    MirrorReceiverService mirror;
    mirror.onMirroringChanged = [](bool mirroring) { printLine(Json{{"mirroring", mirroring}}); };
    LocalTvServer server(
        std::make_shared<DeviceIdentity>(storage),
        [&mirror](Json offer) { return timedAnswer(mirror, std::move(offer)); }, [&mirror]() { return mirror.stop(); },
        storage);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 3)
        server.setPorts(quint16(arguments[1].toUInt()), quint16(arguments[2].toUInt()));
    QObject::connect(&server, &LocalTvServer::events, [](const ReceiverEvent &event) {
        printLine(Json{{"type", ss(event.type)}, {"message", ss(event.message)}});
    });

    QTimer stats;
    QObject::connect(&stats, &QTimer::timeout, [&mirror] {
        const VideoRenderer &renderer = *mirror.renderer();
        printLine(Json{{"frames", renderer.framesShown()},
                       {"width", renderer.currentFrame().width()},
                       {"height", renderer.currentFrame().height()}});
    });
    auto running = serve(mirror, server, stats);
    return app.exec();
}
