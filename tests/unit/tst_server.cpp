// The receiver's HTTPS API and pairing, exercised by clients written apart
// from the product (Python's ssl + http.client, curl) over real TLS.
// Over 600 lines: the whole API of one server, every route with its refusals,
// against the same independent clients.

#include "domain/app_error.h"
#include "receiver/byte_stream.h"
#include "receiver/connection_gate.h"
#include "receiver/device_identity.h"
#include "receiver/file_receiver.h"
#include "receiver/http_connection.h"
#include "receiver/local_tv_server.h"
#include "receiver/pairing_state.h"
#include "receiver/probe_budget.h"
#include "receiver/tls_identity.h"
#include "services/local_network/discovery.h"
#include "services/secure_storage.h"
#include "support/https_probe.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "support/tv_server.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QMap>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

namespace {

// Runs one TLS server for the whole run and speaks to it as a peer would: whole requests go
// through probe(), one() and pair(), while raw sockets send hand-written bytes where a request has
// to stop half way. The server is served by the test's own event loop, so waiting must keep that
// loop turning. Several tests reach into the pairing state to move time or fill its tables, and
// init() clears failures, closing and clock before each one. Tokens, the shown code and received
// files carry over, so tests take a token and file names of their own.
template <typename T>
T await(QCoro::Task<T> task)
{
    return testing::wait(std::move(task));
}

// Turns the loop (which serves the requests) until the client is done.
void waitFor(QProcess &process)
{
    // After 60 seconds this returns without failing by itself; the caller then judges whatever the
    // client has printed so far.
    QDeadlineTimer deadline(60000);
    // QProcess::waitForFinished() would not do here: it blocks without running the loop, so the
    // server could never answer the client being waited for.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(5);
}

// Bodies travel inside a JSON request, and JSON text cannot hold arbitrary bytes; Base64 lets even
// the row with invalid UTF-8 through unchanged.
QByteArray b64(const QByteArray &bytes) { return bytes.toBase64(); }

// A peer that always has more of its request ready: a head, then a body
// that is never short of bytes, as an upload faster than the disk is.
class EndlessBody final : public ByteStream {
public:
    // The announced content-length and m_body start out equal, so a reader that keeps to the head
    // stops exactly when the supply runs out.
    explicit EndlessBody(qint64 bodyLength)
        : m_left(QByteArray("POST /v1/file HTTP/1.1\r\ncontent-length: ") + QByteArray::number(bodyLength)
                 + "\r\n\r\n"),
          m_body(bodyLength)
    {}
    // Gives the head first, whole and whatever max says, then up to max bytes of body on each
    // call.
    Read readInto(QByteArray &into, qint64 max) override
    {
        if (!m_left.isEmpty()) {
            // The exchange empties m_left while taking it, so the head is handed out once and the
            // next call goes on to the body.
            into += std::exchange(m_left, {});
            return Read::Some;
        }
        const qint64 give = std::min(max, m_body);
        // Reports Waiting, not an end, once the body is used up: the connection counts as open, so
        // a reader asking past the announced length would go on waiting.
        if (give == 0)
            return Read::Waiting;
        into += QByteArray(give, 'b');
        m_body -= give;
        return Read::Some;
    }
    // Whatever the connection sends is dropped; the test using this stream looks at reading alone.
    void write(const QByteArray &) override {}
    bool isOpen() const override { return true; }
    QString errorString() const override { return {}; }
    QHostAddress peerAddress() const override { return QHostAddress::LocalHost; }
    QHostAddress localAddress() const override { return QHostAddress::LocalHost; }
    // Closing changes nothing and isOpen() stays true, so a read ends by the announced length and
    // not by the peer going away.
    void close() override {}
    void abort() override {}

private:
    // The request head until the first read, empty from then on.
    QByteArray m_left;
    // Body bytes still to be given; falls to zero and never below, since each read takes at most
    // this many.
    qint64 m_body;
};

} // namespace

class LocalTvServerTest : public QObject {
    Q_OBJECT

private:
    // Serves as HOME for the run. It is declared before the server, so it is destroyed after it
    // and the folder outlives whatever still writes there.
    QTemporaryDir m_home;
    // Shared by the device identity and the server, and held in memory, so no run finds keys left
    // by an earlier one.
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::unique_ptr<LocalTvServer> m_server;
    // Offers that reached the mirroring handler and were accepted. init() empties it, so a test
    // may read entry 0 as its own.
    QList<Json> m_offers;
    int m_stops = 0;
    // Makes the mirroring handler throw instead of answering. routes() sets it for its "reject"
    // row, and init() takes it back.
    bool m_rejectOffer = false;

    // Sends requests with the independent client; one JSON answer per request.
    Json probe(const Json &requests) { return testing::httpsExchange(m_server->apiPort(), requests); }

    // Sends a single request and returns its answer. Without a body the member is left out
    // altogether, which differs from an empty body. The source is the local address the client
    // connects from; by using several loopback addresses one machine can stand for many devices.
    Json one(const QByteArray &method, const QByteArray &path, const Json &headers = Json::object(),
             std::optional<QByteArray> body = std::nullopt, const char *source = nullptr)
    {
        Json request{{"method", method.toStdString()}, {"path", path.toStdString()}, {"headers", headers}};
        if (body)
            request["body"] = b64(*body).toStdString();
        if (source)
            request["source"] = source;
        const Json answers = probe(Json::array({request}));
        return answers.at(0);
    }

    // Pairs with the code shown at this moment and returns the token, or an empty string on any
    // refusal. A success spends the code, so a code read before this call no longer pairs after
    // it.
    QString pair(const char *source = nullptr, const Json &extra = Json::object())
    {
        Json body{{"code", ss(m_server->pairCode())}};
        for (auto &[k, v] : extra.items())
            body[k] = v;
        const Json answer = one("POST", "/v1/pair", Json::object(), QByteArray::fromStdString(body.dump()), source);
        // A missing status counts as 0 and so as a refusal, instead of throwing out of the test.
        if (answer.value("status", 0) != 200)
            return {};
        // The answer's body is itself JSON text inside the JSON answer, hence the second parse.
        return qs(Json::parse(answer["body"].get<std::string>())["token"].get<std::string>());
    }

    // Returns as soon as the connection is begun. The caller has to wait for isEncrypted() before
    // counting on the connection.
    std::unique_ptr<QSslSocket> openFrom(const char *source)
    {
        auto socket = std::make_unique<QSslSocket>();
        // The server makes its own certificate, which no authority has signed, so the usual check
        // would break off the handshake.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // Must come before connecting, as it decides which address the server sees. Port 0 leaves
        // the choice of local port to the system.
        socket->bind(QHostAddress(QString::fromLatin1(source)), 0);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        return socket;
    }

private Q_SLOTS:
    // One server for the whole run: making its certificate is the slow part.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Set before the server is built, so that folders looked up under the home directory fall
        // inside the temporary one from the start.
        qputenv("HOME", m_home.path().toUtf8());
        m_storage = std::make_shared<MemorySecureStorage>();
        auto identity = std::make_shared<DeviceIdentity>(m_storage);
        m_server = std::make_unique<LocalTvServer>(
            identity,
            [this](Json offer) -> QCoro::Task<Json> {
                // Throws before the offer is stored, so a rejected offer leaves m_offers empty.
                // Inside a coroutine the exception is kept in the task and reaches whoever awaits
                // it.
                if (m_rejectOffer)
                    throw AppError::state(QStringLiteral("offer refused for the test"));
                m_offers.append(offer);
                // The "mirror offer" row in routes_data() expects exactly these members in this
                // order; change both together.
                co_return Json{{"sdp", "v=0 answer"}, {"type", "answer"}};
            },
            [this]() -> QCoro::Task<> {
                ++m_stops;
                co_return;
            },
            m_storage);
        // The ports differ from run to run, so tests ask apiPort() and discoveryPort() rather than
        // assume a number.
        testing::startOnFreePorts(*m_server);
    }

    // Qt Test calls this before each test function and before each row of a data-driven one, so
    // rows do not see each other's offers or wrong guesses.
    void init()
    {
        m_offers.clear();
        m_stops = 0;
        m_rejectOffer = false;
        // Wrong guesses of one test must not lock out the next.
        m_server->m_pairing._pairingFailures.clear();
        m_server->m_pairing.m_wrongCodes.clear();
        // Without this, the test that closes pairing would leave it closed for the tests after it.
        m_server->m_pairing.m_closedUntil.reset();
        m_server->m_pairing.m_rounds = 0;
        // Takes out a clock set by a test. Such a clock refers to a variable on that test's stack
        // and must not be asked once the test has returned.
        m_server->m_pairing.setClock({});
    }

    // Ends the server here, while the application object and the home folder still exist.
    void cleanupTestCase() { m_server.reset(); }

    void deviceDescription()
    {
        const Json answer = one("GET", "/v1/device");
        QCOMPARE(answer["status"].get<int>(), 200);
        QCOMPARE(answer["headers"]["content-type"].get<std::string>(), std::string("application/json; charset=utf-8"));
        const Json device = Json::parse(answer["body"].get<std::string>());
        // Compared as a list, so the order of the members is pinned along with their names.
        QStringList keys;
        for (auto &[k, v] : device.items())
            keys << qs(k);
        QCOMPARE(keys, (QStringList{"id", "name", "host", "port", "publicKey", "tlsFingerprint"}));
        QCOMPARE(device["name"].get<std::string>(), std::string("Rudod OZ"));
        // The description names this port although the server was started on a free one here; the
        // tests themselves connect through apiPort().
        QCOMPARE(device["port"].get<int>(), 45873);
        QCOMPARE(device["host"].get<std::string>(), ss(LocalTvServer::_localIpv4()));
        // What the device says about itself is what the client saw in the handshake.
        QCOMPARE(device["tlsFingerprint"].get<std::string>(), answer["fingerprint"].get<std::string>());
        QCOMPARE(device["publicKey"].get<std::string>().size(), std::size_t(44));
        // Compact: no whitespace between tokens.
        QVERIFY(answer["body"].get<std::string>().find(": ") == std::string::npos);
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        // Chooses how routes() builds the authorization header. "none" sends no header, and
        // "reject" sends a good token but makes the mirroring handler refuse.
        QTest::addColumn<QString>("auth");
        // A null array means the request carries no body at all; routes() tells it apart with
        // isNull().
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer"); // exact body, or "500" for any receiver_error
        // Empty means that the request must cause no event.
        QTest::addColumn<QString>("eventType");
        QTest::addColumn<QString>("eventMessage");

        const QByteArray notPaired = R"({"error":"not_paired"})";
        const QByteArray notFound = R"({"error":"not_found"})";
        const QByteArray ok = R"({"ok":true})";
        // clang-format off
        QTest::newRow("unknown route, no token")   << QByteArray("GET") << QByteArray("/v1/nothing") << "none" << QByteArray() << 401 << notPaired << "" << "";
        // Together with the row above this fixes the order of the checks: the token is judged
        // first, so a caller without one gets 401 even for a path that does not exist.
        QTest::newRow("unknown route, token")      << QByteArray("GET") << QByteArray("/v1/nothing") << "valid" << QByteArray() << 404 << notFound << "" << "";
        QTest::newRow("status")                    << QByteArray("GET") << QByteArray("/v1/status") << "valid" << QByteArray() << 200 << QByteArray("{}") << "" << "";
        QTest::newRow("status, query ignored")     << QByteArray("GET") << QByteArray("/v1/status?x=1") << "valid" << QByteArray() << 200 << QByteArray("{}") << "" << "";
        // The slash is not trimmed, so this is another path and an unknown one.
        QTest::newRow("status, trailing slash")    << QByteArray("GET") << QByteArray("/v1/status/") << "valid" << QByteArray() << 404 << notFound << "" << "";
        // The scheme word has to match letter for letter, with its capital B.
        QTest::newRow("status, lower-case bearer") << QByteArray("GET") << QByteArray("/v1/status") << "lower" << QByteArray() << 401 << notPaired << "" << "";
        QTest::newRow("status, two spaces")        << QByteArray("GET") << QByteArray("/v1/status") << "twospaces" << QByteArray() << 401 << notPaired << "" << "";
        QTest::newRow("status, expired token")     << QByteArray("GET") << QByteArray("/v1/status") << "expired" << QByteArray() << 401 << notPaired << "" << "";
        QTest::newRow("status, unknown token")     << QByteArray("GET") << QByteArray("/v1/status") << "unknown" << QByteArray() << 401 << notPaired << "" << "";
        // Method and path are matched together; a known path with the wrong method gets 404 like
        // an unknown path.
        QTest::newRow("status, POST")              << QByteArray("POST") << QByteArray("/v1/status") << "valid" << QByteArray() << 404 << notFound << "" << "";
        QTest::newRow("text")                      << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray(R"({"value":"Merhaba"})") << 200 << ok << "text" << "Merhaba";
        QTest::newRow("text, Turkish")             << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray(R"({"value":"Ağ ışığı ğüşiöç"})") << 200 << ok << "text" << "Ağ ışığı ğüşiöç";
        QTest::newRow("text, empty object")        << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray("{}") << 200 << ok << "text" << "";
        // A missing value and a null one both count as empty text, and the event is still sent.
        QTest::newRow("text, null value")          << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray(R"({"value":null})") << 200 << ok << "text" << "";
        // A number is not turned into text. The request fails before any event goes out.
        QTest::newRow("text, number value")        << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray(R"({"value":5})") << 500 << QByteArray("500") << "" << "";
        QTest::newRow("text, array body")          << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray(R"(["Merhaba"])") << 500 << QByteArray("500") << "" << "";
        QTest::newRow("text, not JSON")            << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray("value=Merhaba") << 500 << QByteArray("500") << "" << "";
        // 0xC3 opens a two-byte sequence and 0x28 cannot continue one, so the body is not valid
        // JSON text.
        QTest::newRow("text, invalid UTF-8")       << QByteArray("POST") << QByteArray("/v1/text") << "valid" << QByteArray("{\"value\":\"\xC3\x28\"}") << 500 << QByteArray("500") << "" << "";
        QTest::newRow("text, no token")            << QByteArray("POST") << QByteArray("/v1/text") << "none" << QByteArray(R"({"value":"x"})") << 401 << notPaired << "" << "";
        QTest::newRow("remote")                    << QByteArray("POST") << QByteArray("/v1/remote") << "valid" << QByteArray(R"({"command":"volumeUp"})") << 200 << ok << "remote" << "volumeUp";
        // The server does not check the command against a list: any string is passed on in the
        // event, and its receiver has to cope with unknown names.
        QTest::newRow("remote, unknown name")      << QByteArray("POST") << QByteArray("/v1/remote") << "valid" << QByteArray(R"({"command":"launchRocket"})") << 200 << ok << "remote" << "launchRocket";
        QTest::newRow("remote, no command")        << QByteArray("POST") << QByteArray("/v1/remote") << "valid" << QByteArray("{}") << 200 << ok << "remote" << "";
        QTest::newRow("remote, array command")     << QByteArray("POST") << QByteArray("/v1/remote") << "valid" << QByteArray(R"({"command":["up"]})") << 500 << QByteArray("500") << "" << "";
        // Stopping is answered with ok and tells its event even when nothing is being mirrored, so
        // a client may repeat it.
        QTest::newRow("mirror stop, none running") << QByteArray("POST") << QByteArray("/v1/mirror/stop") << "valid" << QByteArray() << 200 << ok << "mirror" << "Yansıtma durduruldu";
        QTest::newRow("mirror offer")              << QByteArray("POST") << QByteArray("/v1/mirror/offer") << "valid" << QByteArray(R"({"sdp":"v=0","type":"offer"})") << 200 << QByteArray(R"({"sdp":"v=0 answer","type":"answer"})") << "mirror" << "Ekran yansıtılıyor";
        // The refusal has to keep the "mirror" event from being sent, not just change the status.
        QTest::newRow("mirror offer, rejected")    << QByteArray("POST") << QByteArray("/v1/mirror/offer") << "reject" << QByteArray(R"({"sdp":"v=0","type":"offer"})") << 500 << QByteArray("500") << "" << "";
        QTest::newRow("file, PUT")                 << QByteArray("PUT") << QByteArray("/v1/file") << "valid" << QByteArray("x") << 404 << notFound << "" << "";
        // An answer to HEAD has a status and headers but no body, hence the empty expected text
        // here and below.
        QTest::newRow("HEAD elsewhere, no token")  << QByteArray("HEAD") << QByteArray("/v1/status") << "none" << QByteArray() << 401 << QByteArray() << "" << "";
        // HEAD on this path is not treated as a GET without a body; it is an unknown route.
        QTest::newRow("HEAD elsewhere, token")     << QByteArray("HEAD") << QByteArray("/v1/status") << "valid" << QByteArray() << 404 << QByteArray() << "" << "";
        QTest::newRow("file, GET")                 << QByteArray("GET") << QByteArray("/v1/file") << "valid" << QByteArray() << 404 << notFound << "" << "";
        // clang-format on
    }

    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, auth);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, eventType);
        QFETCH(QString, eventMessage);

        // Created before pairing, so that the pairing's own event lands here and can be waited
        // for.
        QSignalSpy events(m_server.get(), &LocalTvServer::events);
        const QString token = pair();
        QVERIFY(!token.isEmpty());
        // Events are queued and may come after the answer to the request. Clearing without waiting
        // would let the pairing's event slip in later and be counted as the route's.
        QTRY_COMPARE(events.size(), 1); // the pairing's own event
        events.clear();

        Json headers = Json::object();
        if (auth == QLatin1String("valid") || auth == QLatin1String("reject"))
            headers["authorization"] = "Bearer " + ss(token);
        else if (auth == QLatin1String("lower"))
            headers["authorization"] = "bearer " + ss(token);
        else if (auth == QLatin1String("twospaces"))
            headers["authorization"] = "Bearer  " + ss(token);
        else if (auth == QLatin1String("unknown"))
            headers["authorization"] = "Bearer " + ss(DeviceIdentity::randomToken());
        else if (auth == QLatin1String("expired")) {
            // Put straight into the token store with an expiry one second in the past: the server
            // knows this token, so the 401 must come from its age. The "unknown" case covers a
            // token never stored.
            const QString old = DeviceIdentity::randomToken();
            m_server->m_pairing._tokens.insert(old, PairingState::Clock::now() - std::chrono::seconds(1));
            headers["authorization"] = "Bearer " + ss(old);
        }
        // The rejected offer carries a valid token, so its 500 can only come from the handler.
        m_rejectOffer = auth == QLatin1String("reject");

        const Json result = one(method, path, headers, body.isNull() ? std::nullopt : std::optional<QByteArray>(body));
        QCOMPARE(result.value("status", 0), status);
        // Holds for each row, refusals and HEAD answers included.
        QCOMPARE(result["headers"]["content-type"].get<std::string>(), std::string("application/json; charset=utf-8"));
        const std::string text = result["body"].get<std::string>();
        // "500" is a marker, not a body. The message text differs from case to case, so it only
        // has to be present beside the fixed error name.
        if (answer == "500") {
            const Json error = Json::parse(text);
            QCOMPARE(error["error"].get<std::string>(), std::string("receiver_error"));
            QVERIFY(!error["message"].get<std::string>().empty());
        } else {
            QCOMPARE(QByteArray::fromStdString(text), answer);
        }

        // Whatever was emitted arrives; wait a little for stragglers.
        QTest::qWait(50);
        if (eventType.isEmpty()) {
            QCOMPARE(events.size(), 0);
        } else {
            // One event and no more: a second one for the same request would be as wrong as none.
            QCOMPARE(events.size(), 1);
            const auto event = events.at(0).at(0).value<ReceiverEvent>();
            QCOMPARE(receiverEventTypeName(event.type), eventType);
            QCOMPARE(event.message, eventMessage);
        }
        // The offer is written out again and compared with the bytes sent. This works because the
        // row's body is compact and the parsed object keeps the order of its members.
        if (path == "/v1/mirror/offer" && status == 200)
            QCOMPARE(QByteArray::fromStdString(m_offers.at(0).dump()), body);
    }

    void eventsAreQueuedAndOrdered()
    {
        // Declared before the listener and so destroyed after it: the connection is gone before
        // the list it writes to.
        QStringList seen;
        QObject listener; // the connection ends with this test
        connect(m_server.get(), &LocalTvServer::events, &listener,
                [&](const ReceiverEvent &event) { seen << event.message; });
        // Three in a row without a turn of the loop between them, so that both the delay and the
        // order can be seen.
        m_server->_emit({ReceiverEventType::text, QStringLiteral("1")});
        m_server->_emit({ReceiverEventType::text, QStringLiteral("2")});
        m_server->_emit({ReceiverEventType::text, QStringLiteral("3")});
        QVERIFY(seen.isEmpty()); // never inside the emitting call
        QTRY_COMPARE(seen, (QStringList{"1", "2", "3"}));
    }

    void pairingExchange()
    {
        QSignalSpy events(m_server.get(), &LocalTvServer::events);
        // Kept because the successful pairing replaces the shown code, and the old one is tried
        // again below.
        const QString oldCode = m_server->pairCode();
        const Json answer = one("POST", "/v1/pair", Json::object(),
                                QByteArray::fromStdString(Json{{"code", ss(oldCode)}, {"clientName", "Salon"}}.dump()));
        QCOMPARE(answer["status"].get<int>(), 200);
        const Json body = Json::parse(answer["body"].get<std::string>());
        // The token comes first in the answer; the order is part of what is checked.
        QCOMPARE(body.begin().key(), std::string("token"));
        const QString token = qs(body["token"].get<std::string>());
        QCOMPARE(token.size(), 32);
        // Letters, digits, - and _ can stand in an authorization header without any escaping.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(token).hasMatch());
        QCOMPARE(body["device"]["port"].get<int>(), 45873);
        QVERIFY(m_server->pairCode() != oldCode);
        QTRY_COMPARE(events.size(), 1);
        QCOMPARE(events.at(0).at(0).value<ReceiverEvent>(), (ReceiverEvent{ReceiverEventType::paired, "Salon"}));

        // The code just used no longer pairs.
        const Json again =
            one("POST", "/v1/pair", Json::object(), QByteArray::fromStdString(Json{{"code", ss(oldCode)}}.dump()));
        QCOMPARE(again["status"].get<int>(), 401);
        QCOMPARE(again["body"].get<std::string>(), std::string(R"({"error":"pair_code_invalid"})"));
    }

    void pairingBodies_data()
    {
        // The members asNumber, spaced and noCode are marks for pairingBodies() and are never
        // sent; it replaces the whole body when it finds one.
        QTest::addColumn<QString>("extra"); // JSON members besides the code
        QTest::addColumn<bool>("rightCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("eventMessage");
        QTest::newRow("no client name") << "{}" << true << 200 << "Yeni cihaz";
        QTest::newRow("null client name") << R"({"clientName":null})" << true << 200 << "Yeni cihaz";
        // An empty name is a name and is kept as it is. The default text stands in only for a
        // missing or null one.
        QTest::newRow("empty client name") << R"({"clientName":""})" << true << 200 << "";
        // The digits are right but the type is not, and the code is not converted: this counts as
        // a wrong guess, unlike a body that is no object at all.
        QTest::newRow("code as number") << R"({"asNumber":true})" << false << 401 << "";
        QTest::newRow("code with spaces") << R"({"spaced":true})" << false << 401 << "";
        QTest::newRow("no code") << R"({"noCode":true})" << false << 401 << "";
    }

    void pairingBodies()
    {
        QFETCH(QString, extra);
        QFETCH(bool, rightCode);
        QFETCH(int, status);
        QFETCH(QString, eventMessage);
        QSignalSpy events(m_server.get(), &LocalTvServer::events);
        Json body = Json::parse(ss(extra));
        const std::string code = ss(m_server->pairCode());
        // The three marks lead to bodies around the code shown right now; without a mark the code
        // is added to the members of the row.
        if (body.contains("asNumber"))
            body = Json{{"code", std::stoi(code)}};
        else if (body.contains("spaced"))
            body = Json{{"code", " " + code + " "}};
        else if (body.contains("noCode"))
            body = Json{{"clientName", "x"}};
        else
            body["code"] = code;
        const Json answer = one("POST", "/v1/pair", Json::object(), QByteArray::fromStdString(body.dump()));
        QCOMPARE(answer["status"].get<int>(), status);
        if (rightCode) {
            QTRY_COMPARE(events.size(), 1);
            QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().message, eventMessage);
        } else {
            // A wrong guess does not renew the code, so whoever is reading it off the screen can
            // still use it.
            QCOMPARE(m_server->pairCode(), qs(code));
            // Exactly one, because init() emptied the list before this row. value() gives an empty
            // list for an unknown address and adds no entry.
            QCOMPARE(m_server->m_pairing._pairingFailures.value(QStringLiteral("127.0.0.1")).size(), 1);
        }
    }

    void clientNameOfWrongTypeKeepsTokenAndNewCode()
    {
        const QString code = m_server->pairCode();
        // Counted beforehand because tokens of earlier tests are still in the store.
        const qsizetype tokens = m_server->m_pairing._tokens.size();
        const Json answer = one("POST", "/v1/pair", Json::object(),
                                QByteArray::fromStdString(Json{{"code", ss(code)}, {"clientName", 7}}.dump()));
        QCOMPARE(answer["status"].get<int>(), 500);
        // The right code is settled before the name is looked at: the token stays stored although
        // the client gets 500. The plus one also relies on the store having room, since a full one
        // drops older tokens to take a new one.
        QCOMPARE(m_server->m_pairing._tokens.size(), tokens + 1);
        QVERIFY(m_server->pairCode() != code);
    }

    void bodyThatIsNotAnObjectIsNoWrongGuess()
    {
        // "[]" is valid JSON but has no members, so the request fails before any code is compared.
        // Counting it would let malformed requests lock an address out.
        const Json answer = one("POST", "/v1/pair", Json::object(), QByteArray("[]"));
        QCOMPARE(answer["status"].get<int>(), 500);
        QVERIFY(m_server->m_pairing._pairingFailures.isEmpty());
    }

    void rateLimitAcrossAddresses()
    {
        // Codes run from 100000 to 999999, so "000000" can never be right by chance.
        const auto wrong = [&](const char *source) {
            Json request{{"method", "POST"},
                         {"path", "/v1/pair"},
                         {"source", source},
                         {"body", b64(R"({"code":"000000"})").toStdString()}};
            return request;
        };
        Json requests = Json::array();
        for (int i = 0; i < 5; ++i)
            requests.push_back(wrong("127.0.0.2"));
        // The right code is taken before any guess is sent. That works because wrong guesses leave
        // the code in place.
        Json right{
            {"method", "POST"},
            {"path", "/v1/pair"},
            {"source", "127.0.0.2"},
            {"body", b64(QByteArray::fromStdString(Json{{"code", ss(m_server->pairCode())}}.dump())).toStdString()}};
        // Sixth in the same exchange, right behind the five wrong ones.
        requests.push_back(right);
        const Json answers = probe(requests);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(answers[i]["status"].get<int>(), 401);
        // Even the right code is refused now: a locked address gets no judgement at all, so the
        // answer does not tell whether the code was right.
        QCOMPARE(answers[5]["status"].get<int>(), 429);
        QCOMPARE(answers[5]["body"].get<std::string>(), std::string(R"({"error":"pairing_rate_limited"})"));

        // Another address still pairs with the same, still valid code.
        QVERIFY(!pair("127.0.0.3").isEmpty());

        // Once the failures have left the window, the address is heard again.
        for (PairingState::Clock::time_point &time : m_server->m_pairing._pairingFailures[QStringLiteral("127.0.0.2")])
            time -= std::chrono::seconds(61);
        // The recorded times were moved back by 61 seconds instead of waiting that long, so this
        // passes at once.
        QVERIFY(!pair("127.0.0.2").isEmpty());
        // Success removes the address's entry as a whole, not only the failures that are too old.
        QVERIFY(!m_server->m_pairing._pairingFailures.contains(QStringLiteral("127.0.0.2")));
    }

    void rightCodeForgetsEarlierFailures()
    {
        Json requests = Json::array();
        // Four is one short of the five that lock an address in rateLimitAcrossAddresses().
        for (int i = 0; i < 4; ++i)
            requests.push_back(
                Json{{"method", "POST"}, {"path", "/v1/pair"}, {"body", b64(R"({"code":"1"})").toStdString()}});
        probe(requests);
        QVERIFY(!pair().isEmpty());
        // Four more wrong guesses do not lock the address out: the count began anew.
        probe(requests);
        // Had the first four still counted, the first guess of the second round would have been
        // the fifth failure and this pairing would be refused.
        QVERIFY(!pair().isEmpty());
    }

    void codesHaveSixDigits()
    {
        // The codes are drawn at random, so one draw proves little; many make a rare short or
        // out-of-range code likely to show.
        for (int i = 0; i < 2000; ++i) {
            const QString code = PairingState::_newPairCode();
            QCOMPARE(code.size(), 6);
            const int value = code.toInt();
            // The lower bound rules out a leading zero, so a code keeps its six digits when
            // handled as a number. A code that is no number gives 0 and fails here too.
            QVERIFY(value >= 100000 && value <= 999999);
        }
    }

    void qrPayload()
    {
        const Json payload = Json::parse(ss(await(m_server->pairingQrPayload())));
        // The order v, device, code is fixed by this and the next two checks, not just the
        // presence of the members.
        QCOMPARE(payload.begin().key(), std::string("v"));
        QCOMPARE(std::next(payload.begin()).key(), std::string("device"));
        QCOMPARE(std::next(payload.begin(), 2).key(), std::string("code"));
        QCOMPARE(payload["v"].get<int>(), 1);
        QCOMPARE(qs(payload["code"].get<std::string>()), m_server->pairCode());
        // The payload carries the fingerprint of the very certificate the server uses, so a client
        // can compare it with what it meets in the handshake.
        QCOMPARE(qs(payload["device"]["tlsFingerprint"].get<std::string>()), m_server->tlsIdentity().fingerprint());
    }

    void secondStartKeepsEverything()
    {
        const QString code = m_server->pairCode();
        // Starting a running server must be harmless: a new code here would make the one on the
        // screen useless.
        await(m_server->start());
        QCOMPARE(m_server->pairCode(), code);
    }

    void keepAliveAndBrokenNeighbours()
    {
        const QString token = pair();
        // A connection that breaks off in the middle of a request …
        QSslSocket broken;
        broken.setPeerVerifyMode(QSslSocket::VerifyNone);
        broken.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(broken.isEncrypted());
        // Announces 100 bytes and sends five, so the server is left waiting for 95 that never
        // come.
        broken.write("POST /v1/text HTTP/1.1\r\nauthorization: Bearer " + token.toUtf8()
                     + "\r\ncontent-length: 100\r\n\r\n{\"val");
        // Leaves the server time to read the head and begin on the body; aborting at once might
        // break the connection before there is a request to interrupt.
        QTest::qWait(100);
        broken.abort();
        // … and a garbage one disturb nobody; several requests share one connection.
        QSslSocket garbage;
        garbage.setPeerVerifyMode(QSslSocket::VerifyNone);
        garbage.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(garbage.isEncrypted());
        garbage.write("NOT HTTP AT ALL\r\n\r\n");
        // Both an error answer and a plain close are accepted; what matters is that the server
        // reacts instead of leaving the connection hanging.
        QTRY_VERIFY(garbage.bytesAvailable() > 0 || garbage.state() != QAbstractSocket::ConnectedState);

        Json requests = Json::array();
        const Json auth{{"authorization", "Bearer " + ss(token)}};
        QList<int> expected;
        // Three rounds of 200, 200, 404, nine answers in all, with a HEAD followed by a GET twice
        // on the way.
        for (int i = 0; i < 3; ++i) {
            requests.push_back(Json{{"method", "GET"}, {"path", "/v1/status"}, {"headers", auth}});
            requests.push_back(Json{{"method", "POST"},
                                    {"path", "/v1/text"},
                                    {"headers", auth},
                                    {"body", b64(R"({"value":"x"})").toStdString()}});
            // An answer to HEAD must not leak a body into the next answer.
            requests.push_back(Json{{"method", "HEAD"}, {"path", "/v1/nothing"}, {"headers", auth}});
            expected << 200 << 200 << 404;
        }
        const Json answers = probe(requests);
        QList<int> statuses;
        for (const Json &answer : answers)
            statuses << answer["status"].get<int>();
        // Compared in order: one stray byte after a HEAD answer would shift the reading of the
        // answers behind it.
        QCOMPARE(statuses, expected);
    }

    // A head that stops coming is cut off at its limit, also on a connection
    // whose wait was already armed for the much longer idle limit by the
    // request before it.
    void trickledHeadIsCutAtItsLimit()
    {
        const QString token = pair();
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(socket.isEncrypted());
        // A complete request first, so that the connection passes through the idle wait before the
        // slow head begins.
        socket.write("GET /v1/status HTTP/1.1\r\nauthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
        QByteArray answer;
        // Adds up what arrives on every try, as the answer may come in pieces; the "{}" body marks
        // its end.
        QTRY_VERIFY((answer += socket.readAll()).endsWith("{}"));
        QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));

        QElapsedTimer trickling;
        trickling.start();
        // Starts a second head and leaves it in the middle of a header name. Nothing more is sent
        // from here on.
        socket.write("GET /v1/status HTTP/1.1\r\nhost");
        constexpr auto limit = std::chrono::milliseconds(HttpConnection::kHeadLimit);
        // Twice the head limit leaves room for a slow machine and still fails if the longer idle
        // limit were in force.
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, int((limit * 2).count()));
        // The lower bound shows that the head was given its time and not cut off at once; the
        // second taken off allows for an inexact timer.
        QVERIFY2(trickling.elapsed() >= (limit - std::chrono::seconds(1)).count(),
                 qPrintable(QString::number(trickling.elapsed())));
    }

    void oversizedJsonBodyIsRefusedUnheld()
    {
        const QString token = pair();
        // Valid JSON of a little over 3 MiB, sent with a valid token, so its size is the one thing
        // left to refuse.
        const QByteArray huge = "{\"value\":\"" + QByteArray(3 * 1024 * 1024, 'a') + "\"}";
        const Json answer = one("POST", "/v1/text", Json{{"authorization", "Bearer " + ss(token)}}, huge);
        QCOMPARE(answer["status"].get<int>(), 500);
        QCOMPARE(Json::parse(answer["body"].get<std::string>())["error"].get<std::string>(),
                 std::string("receiver_error"));
        // Still serving.
        QCOMPARE(one("GET", "/v1/device")["status"].get<int>(), 200);
    }

    void wrongCodesFromManyAddressesClosePairing()
    {
        QSignalSpy renewed(m_server.get(), &LocalTvServer::pairCodeRenewed);
        QSignalSpy reopened(m_server.get(), &LocalTvServer::pairingReopened);
        PairingState::Clock::time_point now = PairingState::Clock::now();
        // The pairing state now reads this variable, so its time stands still until the test moves
        // it. The closing can then be checked without real waiting.
        m_server->m_pairing.setClock([&now] { return now; });
        const QString shown = m_server->pairCode();
        // Each wrong code from an address of its own, so that none of them is
        // ever locked out by itself.
        const auto wrong = [](int n) {
            return Json{{"method", "POST"},
                        {"path", "/v1/pair"},
                        {"source", "127.0.1." + std::to_string(n)},
                        {"body", b64(R"({"code":"1"})").toStdString()}};
        };
        Json requests = Json::array();
        // Stops one short of the budget: with a budget of 10, guesses 1 to 9 go out here and the
        // tenth follows on its own below.
        for (int n = 1; n < PairingState::kWrongCodeBudget; ++n)
            requests.push_back(wrong(n));
        for (const Json &answer : probe(requests))
            QCOMPARE(answer["status"].get<int>(), 401);
        // Up to the last guess but one, the shown code and the open state stay as they were.
        QCOMPARE(m_server->pairCode(), shown);
        QVERIFY(!m_server->pairingClosed());

        // The wrong code that spends the budget closes pairing, draws a new
        // code and says so.
        QCOMPARE(probe(Json::array({wrong(PairingState::kWrongCodeBudget)}))[0]["status"].get<int>(), 401);
        // The guess that spends the budget was itself judged and got 401; refusals with 429 begin
        // with the next request.
        QVERIFY(m_server->pairCode() != shown);
        QVERIFY(m_server->pairingClosed());
        QTRY_COMPARE(renewed.size(), 1);

        // Closed for every address: the old code and the new one alike are
        // refused as a locked-out address is.
        for (const QString &code : {shown, m_server->pairCode()}) {
            // Comes from an address that has not failed before, so a refusal can only be due to
            // the general closing.
            const Json refused = one("POST", "/v1/pair", Json::object(),
                                     QByteArray::fromStdString(Json{{"code", ss(code)}}.dump()), "127.0.2.1");
            QCOMPARE(refused["status"].get<int>(), 429);
            QCOMPARE(refused["body"].get<std::string>(), std::string(R"({"error":"pairing_rate_limited"})"));
        }

        // Time passes; it opens by itself and says so, and the new code pairs.
        now += PairingState::kFirstClosing;
        // Exactly kFirstClosing has passed, and that is enough: the end of the closing no longer
        // belongs to it.
        QVERIFY(!m_server->pairingClosed());
        m_server->m_reopen.start(0); // the timer runs on the real clock
        QTRY_COMPARE(reopened.size(), 1);
        // pair() reads the code anew, so this uses the one drawn at the closing.
        QVERIFY(!pair("127.0.2.2").isEmpty());
        QCOMPARE(renewed.size(), 1); // a pairing's new code is told by its "paired" event
    }

    // Many pairing heads from one address at once, their bodies after: only
    // as many are judged as the address may guess; the rest are refused
    // without being read.
    void concurrentWrongCodesFromOneAddress()
    {
        // Twelve bytes, sent as three and then nine, so the server has a complete head and an
        // incomplete code.
        const QByteArray body = R"({"code":"1"})";
        std::vector<std::unique_ptr<QSslSocket>> sockets;
        // All sixteen come from one address and stay open together, which needs a connection share
        // per address of at least sixteen.
        for (int i = 0; i < 16; ++i)
            sockets.push_back(openFrom("127.0.4.1"));
        QTRY_VERIFY(std::all_of(sockets.begin(), sockets.end(), [](const auto &s) { return s->isEncrypted(); }));
        // No request can be judged yet. The server must therefore limit how many it lets wait at
        // once, not only count failures after the fact.
        for (const auto &socket : sockets)
            socket->write("POST /v1/pair HTTP/1.1\r\nhost: tv\r\ncontent-length: " + QByteArray::number(body.size())
                          + "\r\n\r\n" + body.left(3));
        // A socket counts as answered when it has bytes to read or was closed by the server.
        const auto answered = [&sockets] {
            return std::count_if(sockets.begin(), sockets.end(), [](const auto &s) {
                return s->bytesAvailable() > 0 || s->state() != QAbstractSocket::ConnectedState;
            });
        };
        // Those turned away are answered while the others still wait.
        QTRY_VERIFY(answered() >= 16 - PairingState::kPairingFailuresToLock);
        // Only the connections still open get the rest of the body; the refused ones may be closed
        // already.
        for (const auto &socket : sockets)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(body.mid(3));
        QTRY_COMPARE(answered(), qsizetype(16));
        QMap<int, int> statuses;
        for (const auto &socket : sockets) {
            QTRY_VERIFY(socket->canReadLine() || socket->state() != QAbstractSocket::ConnectedState);
            // In "HTTP/1.1 401 ..." the status takes the three characters from position 9. A
            // connection closed without an answer gives 0 and is missed in the sum below.
            ++statuses[socket->readLine().mid(9, 3).toInt()];
        }
        // At least one guess has to be judged, or the limit would shut everybody out; more than
        // the limit would mean that parallel requests get extra guesses.
        QVERIFY2(statuses.value(401) >= 1 && statuses.value(401) <= PairingState::kPairingFailuresToLock,
                 qPrintable(QString::number(statuses.value(401))));
        // Nothing but these two answers is allowed, so no connection is dropped silently or fails
        // with a 500.
        QCOMPARE(statuses.value(401) + statuses.value(429), 16);
    }

    // Pairing bodies trickling in from several addresses hold only a few
    // places: a companion with its token is answered meanwhile, and once
    // they are gone pairing works again.
    void trickledPairingsLeaveRoomForCompanions()
    {
        // Taken before the places fill up, since pairing would be refused afterwards.
        const QString token = pair();
        QVERIFY(!token.isEmpty());
        std::vector<std::unique_ptr<QSslSocket>> attack;
        for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
            for (int i = 0; i < ConnectionGate::kPerAddress; ++i)
                attack.push_back(openFrom(source));
        QTRY_VERIFY(std::all_of(attack.begin(), attack.end(), [](const auto &s) { return s->isEncrypted(); }));
        for (const auto &socket : attack)
            socket->write("POST /v1/pair HTTP/1.1\r\nhost: tv\r\ncontent-length: 100\r\n\r\n{\"co");
        // Far more connections have sent a pairing head, but only this many are held as waiting;
        // the count stops at the bound instead of growing with them.
        QTRY_COMPARE(m_server->_server->unauthenticatedInFlight(), ConnectionGate::kUnauthenticatedInAll);
        // Still trickling.
        for (const auto &socket : attack)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("d");

        // Comes from an address with no connection of its own yet, so its share per address is not
        // what is being tried.
        const Json status =
            one("GET", "/v1/status", Json{{"authorization", "Bearer " + ss(token)}}, std::nullopt, "127.0.0.6");
        QCOMPARE(status["status"].get<int>(), 200);
        // A pairing now has no place: it is told to wait, as a locked-out one.
        const Json crowded = one("POST", "/v1/pair", Json::object(), QByteArray(R"({"code":"1"})"), "127.0.0.7");
        QCOMPARE(crowded["status"].get<int>(), 429);

        // Destroying the sockets drops their connections without finishing the requests.
        attack.clear();
        // The server learns of the lost connections through its event loop. Pairing before the
        // count is back to zero could still be refused.
        QTRY_COMPARE(m_server->_server->unauthenticatedInFlight(), 0);
        QVERIFY(!pair("127.0.0.8").isEmpty());
    }

    // A mirroring offer past its bound is refused before it is parsed or
    // reaches the mirroring receiver; while one trickles in, the rest is served.
    void mirrorOffersAreBounded()
    {
        const QString token = pair();
        const Json auth{{"authorization", "Bearer " + ss(token)}};
        // The text alone fills the bound, so the JSON around it takes the body past it, by a few
        // bytes and not by a multiple.
        const QByteArray sdp(LocalTvServer::kMirrorOfferLimit, 'a');
        const QByteArray big = QByteArray::fromStdString(Json{{"sdp", sdp.toStdString()}, {"type", "offer"}}.dump());
        const Json refused = one("POST", "/v1/mirror/offer", auth, big);
        QCOMPARE(refused["status"].get<int>(), 500);
        QCOMPARE(Json::parse(refused["body"].get<std::string>())["error"].get<std::string>(),
                 std::string("receiver_error"));
        // The handler stores each offer it accepts, so an empty list shows that this one was
        // stopped before it.
        QVERIFY(m_offers.isEmpty());

        // One within the bound, its body still on its way …
        QSslSocket slow;
        slow.setPeerVerifyMode(QSslSocket::VerifyNone);
        slow.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(slow.isEncrypted());
        // A raw string: the \r\n in it are JSON escapes of two characters each, not line ends in
        // the body.
        const QByteArray offer = R"({"sdp":"v=0\r\n","type":"offer"})";
        // Only five bytes of the body go out now. The content-length is that of the whole offer,
        // so the server keeps waiting for the rest.
        slow.write("POST /v1/mirror/offer HTTP/1.1\r\nhost: tv\r\nauthorization: Bearer " + token.toUtf8()
                   + "\r\ncontent-length: " + QByteArray::number(offer.size()) + "\r\n\r\n" + offer.left(5));
        // … while the device description is answered.
        QCOMPARE(one("GET", "/v1/device")["status"].get<int>(), 200);
        // Half an offer must not reach the handler; it arrives once, after the last byte below.
        QVERIFY(m_offers.isEmpty());
        slow.write(offer.mid(5));
        QTRY_COMPARE(m_offers.size(), 1);
        QTRY_VERIFY(slow.canReadLine());
        QCOMPARE(slow.readLine(), QByteArray("HTTP/1.1 200 OK\r\n"));
    }

    void pairingMemoryIsBounded()
    {
        using namespace std::chrono_literals;
        PairingState &pairing = m_server->m_pairing;
        const auto now = PairingState::Clock::now();
        const auto name = [](int i) { return QStringLiteral("token-%1").arg(i); };

        // Tokens: when the store is full, the expired ones go first …
        pairing._tokens.clear();
        // Odd numbers have expired a second ago, even ones live i + 1 hours: token-0 for one hour,
        // token-2 for three. The store is exactly full.
        for (int i = 0; i < PairingState::kTokensHeld; ++i)
            pairing._tokens.insert(name(i), i % 2 ? now - 1s : now + std::chrono::hours(i + 1));
        QVERIFY(!pair().isEmpty());
        // All expired tokens are swept, not just one to make room. With a bound of 10, the five
        // valid tokens stay and the new one makes six.
        QCOMPARE(pairing._tokens.size(), PairingState::kTokensHeld / 2 + 1);
        for (int i = 0; i < PairingState::kTokensHeld; i += 2)
            QVERIFY(pairing._tokens.contains(name(i)));
        // … and when all are valid, the oldest one (the first to expire).
        for (int i = 1; pairing._tokens.size() < PairingState::kTokensHeld; i += 2)
            pairing._tokens.insert(name(i), now + std::chrono::hours(1000 + i));
        // The loop above filled the store to its bound with odd names, which cannot clash with the
        // even ones still there, and with expiries beyond 1000 hours, so token-0 remains the first
        // to expire.
        QVERIFY(!pair().isEmpty());
        QCOMPARE(pairing._tokens.size(), PairingState::kTokensHeld);
        QVERIFY(!pairing._tokens.contains(name(0)));
        // Token-2 would be next to go; its presence shows that a single token was dropped. The
        // store is left full, so later pairings push out older tokens too.
        QVERIFY(pairing._tokens.contains(name(2)));

        // Failure lists: addresses whose failures have left the window go
        // first when a new address needs room …
        const QByteArray wrongCode = R"({"code":"1"})";
        pairing._pairingFailures.clear();
        // Makes a different address for each number: 300 becomes 10.9.1.44. Each gets one failure
        // 61 seconds old, which is outside the window.
        for (int i = 0; i < PairingState::kFailingAddressesHeld; ++i)
            pairing._pairingFailures.insert(QStringLiteral("10.9.%1.%2").arg(i / 256).arg(i % 256), {now - 61s});
        QCOMPARE(one("POST", "/v1/pair", Json::object(), wrongCode)["status"].get<int>(), 401);
        // The whole list is swept of stale entries, which leaves the one address that has just
        // failed.
        QCOMPARE(pairing._pairingFailures.keys(), QList<QString>{QStringLiteral("127.0.0.1")});
        // … and when all are recent, the one whose last failure is oldest.
        pairing._pairingFailures.clear();
        // Failures one millisecond apart: number 0 is the oldest and the last one is a millisecond
        // old, so there is one clear candidate to drop.
        for (int i = 0; i < PairingState::kFailingAddressesHeld; ++i)
            pairing._pairingFailures.insert(QStringLiteral("10.9.%1.%2").arg(i / 256).arg(i % 256),
                                            {now - std::chrono::milliseconds(PairingState::kFailingAddressesHeld - i)});
        QCOMPARE(one("POST", "/v1/pair", Json::object(), wrongCode)["status"].get<int>(), 401);
        // One out and one in: the list stays at its bound.
        QCOMPARE(pairing._pairingFailures.size(), qsizetype(PairingState::kFailingAddressesHeld));
        QVERIFY(!pairing._pairingFailures.contains(QStringLiteral("10.9.0.0")));
        // The second oldest is still there, so no more was dropped than the new address needed.
        QVERIFY(pairing._pairingFailures.contains(QStringLiteral("10.9.0.1")));
        QVERIFY(pairing._pairingFailures.contains(QStringLiteral("127.0.0.1")));
        pairing._pairingFailures.clear();
    }

    void unauthenticatedBodiesAreRefusedEarly()
    {
        // A pairing body past its bound is refused, and is no wrong guess.
        const QByteArray big = "{\"code\":\"" + QByteArray(LocalTvServer::kPairBodyLimit, '1') + "\"}";
        // The digits alone reach the bound and the JSON around them exceeds it.
        const Json answer = one("POST", "/v1/pair", Json::object(), big);
        QCOMPARE(answer["status"].get<int>(), 500);
        QCOMPARE(Json::parse(answer["body"].get<std::string>())["error"].get<std::string>(),
                 std::string("receiver_error"));
        // The body was refused unread, so no code was compared and nothing may count against the
        // address.
        QVERIFY(m_server->m_pairing._pairingFailures.isEmpty());

        // One that announces 10 MB is answered at once, before any of it
        // arrives, and its connection is closed.
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(socket.isEncrypted());
        // Eight bytes of the 10485760 announced are sent, and no more follow. An answer can come
        // only if the server judges the announced length.
        socket.write("POST /v1/pair HTTP/1.1\r\ncontent-length: 10485760\r\n\r\n{\"code\":");
        QTRY_VERIFY(socket.bytesAvailable() > 0);
        QVERIFY(socket.readAll().startsWith("HTTP/1.1 500"));
        // Closing is needed after such an answer: bytes of the unread body arriving later would
        // otherwise be taken for the next request.
        QTRY_VERIFY(socket.state() == QAbstractSocket::UnconnectedState);
    }

    void connectionsAreBounded()
    {
        const QString token = pair();
        const auto open = [this](const char *source) {
            auto socket = std::make_unique<QSslSocket>();
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->bind(QHostAddress(QString::fromLatin1(source)), 0);
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
            return socket;
        };
        const auto allEncrypted = [](const std::vector<std::unique_ptr<QSslSocket>> &sockets) {
            return std::all_of(sockets.begin(), sockets.end(), [](const auto &s) { return s->isEncrypted(); });
        };
        // Filled in order of opening, so front() is the connection that has been idle longest and
        // back() the newest.
        std::vector<std::unique_ptr<QSslSocket>> held;

        // One address gets its share; its next connection is closed at once.
        for (int i = 0; i < ConnectionGate::kPerAddress; ++i)
            held.push_back(open("127.0.3.1"));
        QTRY_VERIFY(allEncrypted(held));
        const auto refused = open("127.0.3.1");
        QTRY_VERIFY(refused->state() == QAbstractSocket::UnconnectedState);
        // It is turned away before the handshake completes, so a refused connection does not cost
        // the server the whole TLS exchange.
        QVERIFY(!refused->isEncrypted());

        // Idle connections from more addresses fill every place …
        for (const char *source : {"127.0.3.2", "127.0.3.3", "127.0.3.4"})
            for (int i = 0; i < ConnectionGate::kPerAddress; ++i)
                held.push_back(open(source));
        QTRY_VERIFY(allEncrypted(held));
        // Four addresses with a full share each reach the total exactly, so the next connection
        // finds no free place.
        QCOMPARE(m_server->_server->held(), ConnectionGate::kInAll);

        // … yet a companion is answered: the connection idle longest made room.
        const Json status =
            one("GET", "/v1/status", Json{{"authorization", "Bearer " + ss(token)}}, std::nullopt, "127.0.3.9");
        // The request comes from a fifth address. Refusing it here would let idle connections keep
        // a paired device out.
        QCOMPARE(status["status"].get<int>(), 200);
        QTRY_VERIFY(held.front()->state() == QAbstractSocket::UnconnectedState);
        // The newest idle connection is untouched; places are taken from the oldest end.
        QVERIFY(held.back()->state() == QAbstractSocket::ConnectedState);

        // Nothing stays counted once the peers are gone.
        held.clear();
        // The count falls as the server notices each lost connection, so it is awaited rather than
        // read once.
        QTRY_COMPARE(m_server->_server->held(), 0);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("relative"); // below Received
        // Escapes are decoded before the path is split, so "..%2F..%2Fx.txt" becomes three parts
        // and both ".." are dropped.
        QTest::newRow("climbing out") << "..%2F..%2Fx.txt"
                                      << "x.txt";
        // When no usable part is left, as here and in the next three rows, a fixed name takes its
        // place, so there is always a file to write to.
        QTest::newRow("empty") << ""
                               << "received-file";
        QTest::newRow("slash") << "%2F"
                               << "received-file";
        QTest::newRow("dot") << "."
                             << "received-file";
        QTest::newRow("dot dot") << ".."
                                 << "received-file";
        // %5C is a backslash and splits folders like a slash. The letters ğ and ı each become one
        // underscore, although they take two bytes each in the header; spaces stay.
        QTest::newRow("backslash folder") << "Tatil%20Foto%C4%9Fraflar%C4%B1%5CIMG%201.jpg"
                                          << "Tatil Foto_raflar_/IMG 1.jpg";
        // Decoded this is a//\\b/./c; empty parts and single dots vanish and a/b/c is left.
        QTest::newRow("mixed separators") << "a%2F%2F%5C%5Cb%2F.%2Fc"
                                          << "a/b/c";
        // One emoji gives two underscores: in a QString it takes two UTF-16 units, and each is
        // replaced by itself.
        QTest::newRow("emoji") << "%F0%9F%98%80.png"
                               << "__.png";
        // The leading slash only makes an empty first part, so the path stays below the Received
        // folder.
        QTest::newRow("absolute") << "%2Fetc%2Fpasswd"
                                  << "etc/passwd";
        // Just "." and ".." are special; three dots are an ordinary folder name.
        QTest::newRow("three dots stay") << "...%2Fx"
                                         << ".../x";
    }

    void fileNames()
    {
        QFETCH(QString, header);
        QFETCH(QString, relative);
        QCOMPARE(FileReceiver::_receivedFile(header), FileReceiver::receivedFolder() + QLatin1Char('/') + relative);
    }

    void undecodableFileNameFails_data()
    {
        QTest::addColumn<QString>("header");
        QTest::newRow("truncated escape") << "a%2";
        QTest::newRow("not hex") << "a%zz";
        // The escapes themselves are well formed, but the bytes they give are not valid UTF-8.
        QTest::newRow("invalid UTF-8") << "%C3%28";
    }

    void undecodableFileNameFails()
    {
        QFETCH(QString, header);
        // A name that cannot be decoded is refused, not repaired; a guessed name could hit a
        // different file.
        QVERIFY_THROWS_EXCEPTION(AppError, FileReceiver::_receivedFile(header));
    }

    void fileProtocol()
    {
        const QString token = pair();
        const Json auth{{"authorization", "Bearer " + ss(token)}};
        // Asks how much of a file is held, which is the offset an upload has to continue from.
        const auto head = [&](const char *name) {
            Json headers = auth;
            headers["x-file-name"] = name;
            return one("HEAD", "/v1/file", headers);
        };
        // A null offset leaves the header out, and the server then starts the file anew as with
        // offset 0.
        const auto post = [&](const char *name, const char *offset, const QByteArray &bytes) {
            Json headers = auth;
            headers["x-file-name"] = name;
            if (offset)
                headers["x-file-offset"] = offset;
            return one("POST", "/v1/file", headers, bytes);
        };
        QSignalSpy events(m_server.get(), &LocalTvServer::events);

        const Json none = head("new%2Fa.bin");
        QCOMPARE(none["status"].get<int>(), 200);
        // A file never sent is no error: its offset is 0, so a client can begin every upload with
        // the same question.
        QCOMPARE(none["headers"]["x-file-offset"].get<std::string>(), std::string("0"));
        QVERIFY(!QFileInfo::exists(FileReceiver::receivedFolder() + QStringLiteral("/new"))); // HEAD creates nothing

        const QByteArray data = QByteArray(5000, 'z');
        QCOMPARE(post("new%2Fa.bin", "0", data.left(1000))["status"].get<int>(), 200);
        QCOMPARE(head("new%2Fa.bin")["headers"]["x-file-offset"].get<std::string>(), std::string("1000"));

        // The file holds 1000 bytes and the piece starts at 500. It is refused with the offset
        // that would be right, so the client can go on from there without asking again.
        const Json mismatch = post("new%2Fa.bin", "500", data.mid(500));
        QCOMPARE(mismatch["status"].get<int>(), 409);
        QCOMPARE(mismatch["body"].get<std::string>(),
                 std::string(R"({"error":"offset_mismatch","expectedOffset":1000})"));

        // 1000 bytes held and 4000 sent make 5000: the answer counts the whole file, not this
        // request, and names the file without its folder.
        const Json resumed = post("new%2Fa.bin", "1000", data.mid(1000));
        QCOMPARE(resumed["status"].get<int>(), 200);
        QCOMPARE(resumed["body"].get<std::string>(), std::string(R"({"ok":true,"name":"a.bin","bytes":5000})"));
        QFile stored(FileReceiver::receivedFolder() + QStringLiteral("/new/a.bin"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), data);
        stored.close();

        // Offset 0 replaces what is held.
        QCOMPARE(post("new%2Fa.bin", nullptr, QByteArray("short"))["body"].get<std::string>(),
                 std::string(R"({"ok":true,"name":"a.bin","bytes":5})"));
        // An offset for a name never sent.
        QCOMPARE(post("never.bin", "10", QByteArray("x"))["body"].get<std::string>(),
                 std::string(R"({"error":"offset_mismatch","expectedOffset":0})"));

        QTest::qWait(50);
        QStringList names;
        // The pairing's event may still have been queued when the spy was made, so only file
        // events are picked.
        for (const auto &args : events)
            if (args.at(0).value<ReceiverEvent>().type == ReceiverEventType::file)
                names << args.at(0).value<ReceiverEvent>().message;
        // One event for each accepted upload: the first 1000 bytes, the resumed rest and the short
        // replacement. The two offset mismatches cause none.
        QCOMPARE(names, (QStringList{"a.bin", "a.bin", "a.bin"}));
    }

    void secondUploadToSameFileIsRefused()
    {
        const QString token = pair();
        const QByteArray first(200000, 'a');
        // The first upload sends its header and half its body, then pauses …
        QSslSocket slow;
        slow.setPeerVerifyMode(QSslSocket::VerifyNone);
        slow.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(slow.isEncrypted());
        // Sends 100000 of the 200000 bytes announced, so the upload stays open until the rest
        // follows.
        slow.write("POST /v1/file HTTP/1.1\r\nauthorization: Bearer " + token.toUtf8()
                   + "\r\nx-file-name: same.bin\r\nx-file-offset: 0\r\ncontent-length: "
                   + QByteArray::number(first.size()) + "\r\n\r\n" + first.left(100000));
        const QString target = FileReceiver::receivedFolder() + QStringLiteral("/same.bin");
        // The bytes are in the target file while the upload is still running. Waiting for the size
        // makes sure the server holds the file before the second upload starts.
        QTRY_COMPARE(QFileInfo(target).size(), qint64(100000));

        // … while a second one to the same file is refused, not interleaved.
        Json headers{{"authorization", "Bearer " + ss(token)}, {"x-file-name", "same.bin"}, {"x-file-offset", "0"}};
        // The status is 409 as for a wrong offset, so a client has to read the error name to tell
        // the two apart.
        const Json refused = one("POST", "/v1/file", headers, QByteArray(50000, 'b'));
        QCOMPARE(refused["status"].get<int>(), 409);
        QCOMPARE(Json::parse(refused["body"].get<std::string>())["error"].get<std::string>(),
                 std::string("upload_in_progress"));

        slow.write(first.mid(100000));
        QTRY_VERIFY(slow.bytesAvailable() > 0);
        QVERIFY(slow.readAll().startsWith("HTTP/1.1 200"));
        QFile stored(target);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // Not one 'b' got in, and the refused upload did not cut the file short either, despite
        // its offset of 0.
        QCOMPARE(stored.readAll(), first);

        // Once the first has ended, the file is free again.
        headers["x-file-offset"] = "200000";
        // Continues at the end of the finished upload: 200000 and 10 bytes make 200010.
        QCOMPARE(one("POST", "/v1/file", headers, QByteArray(10, 'c'))["status"].get<int>(), 200);
        QCOMPARE(QFileInfo(target).size(), qint64(200010));
    }

    // A body that keeps coming does not hold the loop until its end: the
    // other connections (a remote key, the next file's question) are heard
    // meanwhile.
    void longBodyLeavesTheLoopTurns()
    {
        constexpr qint64 length = 64 * 1024 * 1024;
        // Lives on the stack and is declared before the connection that points to it, so it is
        // destroyed after it.
        EndlessBody stream(length);
        HttpConnection connection(&stream);
        HttpRequest request;
        // The head has to be read first; the pieces of the body follow from the length it
        // announces.
        QVERIFY(await(connection.readRequest(request)));
        qint64 read = 0;
        // Empty until the timer has fired, which keeps "never heard" apart from "heard at byte 0".
        std::optional<qint64> readWhenHeard;
        // A zero timer fires as soon as the loop gets a turn, so it notes how far the reading had
        // come when others could first be served.
        QTimer::singleShot(0, this, [&] { readWhenHeard = read; });
        // The lambda has a name because a coroutine uses the captures of its lambda object after
        // each suspension; a temporary one would be gone by then.
        const auto body = [&]() -> QCoro::Task<> {
            while (const std::optional<QByteArray> piece = co_await connection.readBodyPiece())
                read += piece->size();
        };
        await(body());
        QCOMPARE(read, length);
        QVERIFY(readWhenHeard);
        // An eighth is 8 MiB. A reader that took the whole supply before giving up its turn would
        // stand at 64 MiB here.
        QVERIFY2(*readWhenHeard < length / 8, qPrintable(QString::number(*readWhenHeard)));
    }

    void curlUploadsAndHeads()
    {
        const QString token = pair();
        QTemporaryDir dir;
        QFile source(dir.filePath(QStringLiteral("source.bin")));
        QVERIFY(source.open(QIODevice::WriteOnly));
        QByteArray content;
        // Seven and 256 share no factor, so each run of 256 bytes holds every byte value once,
        // zero and line ends included.
        for (int i = 0; i < 300000; ++i)
            content.append(char(i * 7));
        source.write(content);
        // Closed before curl starts, so that buffered bytes are in the file when curl reads it.
        source.close();

        const QString base = QStringLiteral("https://127.0.0.1:%1/v1/file").arg(m_server->apiPort());
        // Runs curl to its end and returns its standard output. -k accepts the server's own
        // certificate. If curl does not start, the text is empty and the comparison fails.
        const auto curl = [&](const QStringList &args) {
            QProcess process;
            process.start(QStringLiteral("curl"), QStringList{"-sk", "-H", "authorization: Bearer " + token} + args);
            waitFor(process);
            return QString::fromUtf8(process.readAllStandardOutput());
        };
        // curl asks "Expect: 100-continue" for bodies this size; the server must
        // answer it rather than let curl wait.
        const QString posted = curl({"-H", "x-file-name: curl%2Fdata.bin", "-H", "x-file-offset: 0", "--data-binary",
                                     "@" + source.fileName(), base});
        QCOMPARE(posted, QStringLiteral(R"({"ok":true,"name":"data.bin","bytes":300000})"));
        // With -I curl sends HEAD and prints the headers, so the held size can be read from the
        // text.
        const QString head = curl({"-I", "-H", "x-file-name: curl%2Fdata.bin", base});
        QVERIFY2(head.contains(QStringLiteral("x-file-offset: 300000")), qPrintable(head));
        QFile stored(FileReceiver::receivedFolder() + QStringLiteral("/curl/data.bin"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), content);
    }

    void probeBudget_data()
    {
        // Bursts "<first>-<last>x<probes each>@<ms>": each of the addresses
        // 10.0.0.<first> to 10.0.0.<last> probes that many times at that moment.
        QTest::addColumn<QString>("bursts");
        QTest::addColumn<int>("answered");
        QTest::newRow("one source, within a second") << "1-1x15@0" << 10;
        // 6 + 6 + 6 probes in one window: all of the first burst are answered, four of the second
        // and none of the third.
        QTest::newRow("one source, spread over the window") << "1-1x6@0,1-1x6@500,1-1x6@999" << 10;
        // A probe exactly 1000 ms after the first belongs to a new window, so ten more are
        // answered.
        QTest::newRow("one source, next window") << "1-1x15@0,1-1x15@1000" << 20;
        // Ten answers for the first address and one for the second. The 490 refused probes must
        // not use up the answers shared by all.
        QTest::newRow("a flooded source leaves others answered") << "1-1x500@0,2-2x1@10" << 11;
        // Each address probes once and stays far below its own limit, so only the shared limit can
        // stop the count.
        QTest::newRow("all sources together") << "1-150x1@0" << ProbeBudget::kAnswersInAll;
        QTest::newRow("all sources, next window") << "1-150x1@0,1-150x1@1000" << 2 * ProbeBudget::kAnswersInAll;
    }

    void probeBudget()
    {
        QFETCH(QString, bursts);
        QFETCH(int, answered);
        ProbeBudget budget;
        const auto start = ProbeBudget::Clock::now();
        int allowed = 0;
        for (const QString &burst : bursts.split(QLatin1Char(','))) {
            // "1-1x15@0" splits into 1, 1, 15 and 0: first address, last address, probes each,
            // moment.
            const QStringList parts = burst.split(QRegularExpression(QStringLiteral("[-x@]")));
            // The moment is handed to the budget rather than read from the clock, so windows pass
            // without waiting.
            const auto at = start + std::chrono::milliseconds(parts[3].toInt());
            for (int n = parts[0].toInt(); n <= parts[1].toInt(); ++n)
                for (int i = 0; i < parts[2].toInt(); ++i)
                    allowed += budget.allow(QHostAddress(0x0A000000u + quint32(n)), at) ? 1 : 0;
        }
        QCOMPARE(allowed, answered);
    }

    void discoveryAnswers_data()
    {
        QTest::addColumn<QByteArray>("probe");
        QTest::addColumn<bool>("answered");
        QTest::newRow("exact") << QByteArray(kDiscoveryProbe) << true;
        QTest::newRow("lower case") << QByteArray("pirve_discover_v1") << false;
        // The probe is compared byte for byte; neither a line end nor extra text around it is
        // forgiven.
        QTest::newRow("trailing newline") << QByteArray(kDiscoveryProbe) + "\n" << false;
        QTest::newRow("prefix") << "x" + QByteArray(kDiscoveryProbe) << false;
        QTest::newRow("suffix") << QByteArray(kDiscoveryProbe) + "2" << false;
        QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe") << false;
    }

    void discoveryAnswers()
    {
        QFETCH(QByteArray, probe);
        QFETCH(bool, answered);
        QUdpSocket sender;
        // Port 0 gives the sender a free port of its own, the one the replies have to come back
        // to.
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        // Twice: every probe is answered on its own, to the sender's own port.
        sender.writeDatagram(probe, QHostAddress::LocalHost, m_server->discoveryPort());
        sender.writeDatagram(probe, QHostAddress::LocalHost, m_server->discoveryPort());
        // Then a good probe from elsewhere: the receiver takes datagrams in
        // order, so once that one is answered, any answer to the two above
        // has been sent already.
        QUdpSocket marker;
        QVERIFY(marker.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        marker.writeDatagram(QByteArray(kDiscoveryProbe), QHostAddress::LocalHost, m_server->discoveryPort());
        QTRY_VERIFY_WITH_TIMEOUT(marker.hasPendingDatagrams(), 5000);
        int replies = 0;
        while (sender.hasPendingDatagrams()) {
            const QNetworkDatagram reply = sender.receiveDatagram();
            // The reply leaves from the port that was probed, so the sender can match it to its
            // question.
            QCOMPARE(reply.senderPort(), int(m_server->discoveryPort()));
            const Json device = Json::parse(reply.data().toStdString());
            QCOMPARE(device["host"].get<std::string>(), ss(LocalTvServer::_localIpv4()));
            QCOMPARE(device["name"].get<std::string>(), std::string("Rudod OZ"));
            ++replies;
        }
        // Two probes give two replies, neither merged nor repeated; a wrong probe gets silence
        // rather than an error.
        QCOMPARE(replies, answered ? 2 : 0);
    }
};

// Runs under a QCoreApplication, which gives the sockets and timers their event loop without
// needing a display.
QTEST_GUILESS_MAIN(LocalTvServerTest)
#include "tst_server.moc"
