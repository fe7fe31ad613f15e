// The television's side of the desktop app's daily test: the real receiver
// (server, pairing, file store) without a screen or a keyboard, printing what
// reaches it so the test can see the companion's pairing and remote keys
// arrive. The full television build injects remote keys into the machine's
// own input, which a test must not do.
//
//   e2e_event_receiver
//
// Prints one JSON line when it serves ({"pairCode", "tlsFingerprint"}), then
// one JSON line per receiver event ({"type", "message"}). Received files go to
// $HOME's documents folder; the identity lives in memory.

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/tls_identity.h"
#include "services/secure_storage.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <cstdio>

namespace {

void printLine(const Json &object)
{
    std::fputs((object.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> serve(LocalTvServer &server)
{
    try {
        co_await server.start();
        printLine(
            Json{{"pairCode", ss(server.pairCode())}, {"tlsFingerprint", ss(server.tlsIdentity().fingerprint())}});
    } catch (const std::exception &error) {
        std::fprintf(stderr, "receiver: %s\n", qPrintable(errorText(error)));
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto storage = std::make_shared<MemorySecureStorage>();
    LocalTvServer server(
        std::make_shared<DeviceIdentity>(storage),
        [](Json) -> QCoro::Task<Json> {
            throw AppError::state(QStringLiteral("no mirroring here"));
            co_return Json::object();
        },
        []() -> QCoro::Task<> { co_return; }, storage);
    QObject::connect(&server, &LocalTvServer::events, [](const ReceiverEvent &event) {
        printLine(Json{{"type", ss(receiverEventTypeName(event.type))}, {"message", ss(event.message)}});
    });
    auto running = serve(server);
    return app.exec();
}
