// The JSON bodies of every route, through the whole receiver: request reader,
// router, pairing, events and answers, over a real (plain, loopback) TCP
// connection. Input: the first byte picks the route and whether the request
// carries a valid token, the rest is the body; "@CODE@" in it stands for the
// current pairing code, so that the fuzzer reaches a successful pairing too.
// Every request must end in one of the protocol's answers with a JSON object
// body, events only with a 200, and the receiver must keep serving.
#include "domain/app_error.h"
#include "fuzz_support.h"
#include "receiver/device_identity.h"
#include "receiver/http_connection.h"
#include "receiver/local_tv_server.h"
#include "receiver/pairing_state.h"
#include "services/secure_storage.h"

#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

constexpr const char *kRoutes[] = {"/v1/pair",   "/v1/text",   "/v1/remote",  "/v1/mirror/offer", "/v1/mirror/stop",
                                   "/v1/status", "/v1/device", "/v1/nothing", "/v1/files/held"};

// Hands out the descriptors of accepted connections, so that the server side
// can be a Qt socket carried as a plain stream: TCP without TLS.
class Acceptor : public QTcpServer {
public:
    qintptr take() { return std::exchange(m_descriptor, -1); }

protected:
    void incomingConnection(qintptr descriptor) override { m_descriptor = descriptor; }

private:
    qintptr m_descriptor = -1;
};

} // namespace

// The receiver under test, made once: making its certificate is slow.
struct RouterFuzzing {
    std::unique_ptr<LocalTvServer> server;
    Acceptor acceptor;
    QString token;
    int events = 0;

    RouterFuzzing()
    {
        fuzzing::application();
        qputenv("HOME", "/nonexistent-fuzz-home");
        auto storage = std::make_shared<MemorySecureStorage>();
        server = std::make_unique<LocalTvServer>(
            std::make_shared<DeviceIdentity>(storage),
            [](Json offer) -> QCoro::Task<Json> {
                if (!offer.is_object())
                    fuzzing::broken("a mirror offer that is not an object reached the mirroring receiver");
                if (!offer.contains("sdp"))
                    throw AppError::format(QStringLiteral("offer without sdp"));
                co_return Json{{"sdp", "v=0"}, {"type", "answer"}};
            },
            []() -> QCoro::Task<> { co_return; }, storage);
        server->setPorts(0, 0);
        fuzzing::finish(server->start());
        QObject::connect(server.get(), &LocalTvServer::events, [this](const ReceiverEvent &) { ++events; });
        if (!acceptor.listen(QHostAddress::LocalHost, 0))
            fuzzing::broken("no loopback port for the fuzzer");
        token = DeviceIdentity::randomToken();
        // Outlives every token a pairing issues, so that it is never the
        // oldest one dropped to make room.
        server->m_pairing._tokens.insert(token, PairingState::Clock::now() + 2 * PairingState::kTokenLifetime);
    }

    // One request over one connection; the answer's status, or 0 when the
    // connection ended without one.
    void run(const uint8_t *data, size_t size)
    {
        if (size == 0)
            return;
        const char *route = kRoutes[data[0] % std::size(kRoutes)];
        const bool withToken = data[0] & 0x80;
        QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
        body.replace("@CODE@", server->pairCode().toLatin1());
        const bool get = QByteArray(route) == "/v1/status" || QByteArray(route) == "/v1/device";

        QByteArray request = (get ? "GET " : "POST ") + QByteArray(route) + " HTTP/1.1\r\nhost: tv\r\n";
        if (withToken)
            request += "authorization: Bearer " + token.toLatin1() + "\r\n";
        request += "content-length: " + QByteArray::number(body.size()) + "\r\nconnection: close\r\n\r\n" + body;

        // Each input on its own: no lock-out or spent budget carries over.
        server->m_pairing._pairingFailures.clear();
        server->m_pairing.m_wrongCodes.clear();
        server->m_pairing.m_closedUntil.reset();
        const int eventsBefore = events;

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, acceptor.serverPort());
        QDeadlineTimer limit(5000);
        qintptr descriptor = -1;
        while ((descriptor = acceptor.take()) < 0 && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (descriptor < 0)
            fuzzing::broken("the loopback connection was not accepted");
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor))
            fuzzing::broken("the accepted descriptor was refused");
        // The stream is the socket's child: it goes when the socket does.
        server->_serve(new SocketStream(socket, HttpConnection::kReadChunk, socket)); // ends with its connection

        client.write(request);
        QByteArray answer;
        while (!limit.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            answer += client.readAll();
            if (client.state() != QAbstractSocket::ConnectedState)
                break;
        }
        answer += client.readAll();
        if (limit.hasExpired())
            fuzzing::broken("a request was neither answered nor closed within 5 s");
        // Lets deferred deletions and queued events run.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (!answer.startsWith("HTTP/1.1 ") || end < 0)
            fuzzing::broken("a request ended without an answer");
        const int status = answer.mid(9, 3).toInt();
        static const QList<int> allowed{200, 401, 404, 429, 500};
        if (!allowed.contains(status))
            fuzzing::broken("an answer with a status outside the protocol");
        const QByteArray answerBody = answer.mid(end + 4);
        const Json parsed =
            Json::parse(answerBody.constData(), answerBody.constData() + answerBody.size(), nullptr, false);
        if (!parsed.is_object())
            fuzzing::broken("an answer whose body is not a JSON object");
        if (status != 200 && events != eventsBefore)
            fuzzing::broken("a refused request emitted an event");
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RouterFuzzing *fuzz = new RouterFuzzing;
    fuzz->run(data, size);
    return 0;
}
