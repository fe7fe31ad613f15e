// The television's start-up at controller level, with the real server on its
// fixed ports, and what the controller makes of the server's events. Requests
// come from an HTTPS client written apart from the product (Python's ssl).
//
// The receiver's ports cannot be chosen, so the binary takes a network
// namespace of its own before anything else runs: its 45873 and 45874 are
// then free whatever else runs on the machine.

#include "app_controller.h"
#include "domain/app_error.h"
#include "domain/models.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"
#include "receiver/pairing_state.h"
#include "receiver/receiver_start.h"
#include "services/local_network/discovery.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_spy.h"
#include "support/https_probe.h"
#include "support/network_namespace.h"
#include "support/task_wait.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

#include <memory>

namespace {

constexpr quint16 kFixedApiPort = 45873;
constexpr quint16 kFixedDiscoveryPort = 45874;

// Set by main before the test object exists.
bool g_isolated = false;
QString g_notIsolatedBecause;
bool g_mustFail = false;

// Must run before the first thread is created: threads started later share
// the namespace, threads started earlier would not.
void isolateNetwork()
{
    if (::geteuid() != 0) {
        g_notIsolatedBecause = QStringLiteral(
            "needs root: the receiver's ports are fixed, so the test takes a network namespace of its own");
        return;
    }
    g_mustFail = true;
    testing::NetworkOptions options;
    options.userNamespaceToo = false;
    g_notIsolatedBecause = testing::enterOwnNetwork(options);
    g_isolated = g_notIsolatedBecause.isEmpty();
}

class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

// A television platform that records the commands it is handed and answers
// only when the test opens the gate, so a controller that waited for the
// platform would stall visibly. Names outside the ten keys fail, as a real
// platform's would.
class RecordingTelevision final : public PlatformBridge {
public:
    explicit RecordingTelevision(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}

    QCoro::Task<bool> isTelevision() override { co_return true; }

    QCoro::Task<bool> executeRemoteCommand(QString command) override
    {
        commands.append(command);
        const std::shared_ptr<Gate> keep = gate;
        co_await qCoro(keep.get(), &Gate::opened);
        if (!remoteCommandFromName(command))
            throw AppError::platform(QStringLiteral("no key for ") + command);
        co_return true;
    }

    QStringList commands;
    std::shared_ptr<Gate> gate;
};

// What the listeners would read at each notification.
using Listener = testing::ControllerSpy;

// One started television: the controller, its platform and its listener.
struct Television {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    RecordingTelevision *platform = nullptr;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<Listener> listener;

    explicit Television(std::shared_ptr<SecureStorage> storage)
    {
        auto bridge = std::make_unique<RecordingTelevision>(gate);
        platform = bridge.get();
        controller = std::make_unique<AppController>(std::move(bridge), std::move(storage));
        controller->setReceiverFactory(std::make_shared<TelevisionReceiverFactory>());
        listener = std::make_unique<Listener>(*controller);
        testing::wait(controller->initialize());
    }

    ~Television()
    {
        // Lets the platform's pending answers end before the controller goes.
        Q_EMIT gate->opened();
        QCoreApplication::processEvents();
    }
};

// Sends requests over one kept-alive TLS connection to the fixed API port,
// with the independent client; one answer per request, in order.
Json exchange(const Json &requests) { return testing::httpsExchange(kFixedApiPort, requests); }

Json request(const char *method, const char *path, const Json &body = nullptr, const QString &token = {})
{
    Json request{{"method", method}, {"path", path}, {"headers", Json::object()}};
    if (!body.is_null())
        request["body"] = QByteArray::fromStdString(body.dump()).toBase64().toStdString();
    if (!token.isEmpty())
        request["headers"]["authorization"] = ss(QStringLiteral("Bearer ") + token);
    return request;
}

// The answer's status and, for JSON answers, its parsed body.
std::pair<int, Json> one(const Json &req)
{
    const Json answers = exchange(Json::array({req}));
    if (answers.empty())
        return {0, nullptr};
    const Json &answer = answers.at(0);
    const int status = answer.value("status", 0);
    if (status == 0)
        qWarning() << "client failed:" << qs(answer.value("error", std::string()));
    Json body = nullptr;
    if (answer.contains("body") && !answer["body"].get<std::string>().empty())
        body = Json::parse(answer["body"].get<std::string>(), nullptr, false);
    return {status, body};
}

} // namespace

class ReceiverStartupTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // Shared by every television of the run, as one box's storage is shared
    // by its restarts: the identities are made once and then only loaded.
    std::shared_ptr<MemorySecureStorage> m_storage = std::make_shared<MemorySecureStorage>();

    // Pairs as "Salon" and checks what the controller made of it; the token,
    // or empty after a failed check.
    QString pair(Television &tv)
    {
        const qsizetype before = tv.listener->seen.size();
        const auto [status, body] = one(request(
            "POST", "/v1/pair", Json{{"code", ss(tv.controller->server()->pairCode())}, {"clientName", "Salon"}}));
        if (status != 200 || !body.is_object() || !body.contains("token")) {
            qWarning() << "pairing answered" << status;
            return {};
        }
        const ReceiverEvent paired{ReceiverEventType::paired, QStringLiteral("Salon")};
        if (!QTest::qWaitFor([&] { return tv.controller->lastEvent() && *tv.controller->lastEvent() == paired; }, 5000)
            || tv.listener->seen.size() != before + 1) {
            qWarning() << "the pairing was not announced once";
            return {};
        }
        return qs(body["token"].get<std::string>());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!g_isolated && !g_mustFail)
            QSKIP(qPrintable(g_notIsolatedBecause));
        QVERIFY2(g_isolated, qPrintable(g_notIsolatedBecause));
        QVERIFY2(!qEnvironmentVariable("PIRVE_SOURCE_DIR").isEmpty(),
                 "PIRVE_SOURCE_DIR must name the source tree (CTest sets it)");
        QVERIFY(m_home.isValid());
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".cache"))));
    }

    void startsAndServesOnFixedPorts()
    {
        Television tv(m_storage);
        AppController &c = *tv.controller;

        QVERIFY2(!c.error(), qPrintable(c.error().value_or(QString())));
        QCOMPARE(c.isTelevision(), true);
        QCOMPARE(c.isLoading(), false);
        QVERIFY(c.server());
        QVERIFY(c.mirror());
        QVERIFY(c.mirror()->initialized());
        QVERIFY(!c.lastEvent());
        // Start-up announces itself once, after loading has ended.
        QCOMPARE(tv.listener->seen.size(), 1);
        QCOMPARE(tv.listener->seen[0].isLoading, false);

        const auto [status, device] = one(request("GET", "/v1/device"));
        QCOMPARE(status, 200);
        QVERIFY2(device.value("name", "") == "Rudod OZ", device.dump().c_str());
        QVERIFY2(device.value("port", 0) == kFixedApiPort, device.dump().c_str());
        // Only lo exists in this namespace.
        QVERIFY2(device.value("host", "") == "127.0.0.1", device.dump().c_str());

        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        probe.writeDatagram(QByteArray(kDiscoveryProbe), QHostAddress::LocalHost, kFixedDiscoveryPort);
        QTRY_VERIFY_WITH_TIMEOUT(probe.hasPendingDatagrams(), 5000);
        const QNetworkDatagram reply = probe.receiveDatagram();
        QCOMPARE(reply.senderPort(), int(kFixedDiscoveryPort));
        QVERIFY(Json::parse(reply.data().toStdString())["id"] == device["id"]);

        // Serving requests and answering probes announced nothing.
        QCOMPARE(tv.listener->seen.size(), 1);
        QVERIFY(tv.platform->commands.isEmpty());
    }

    void eventsBecomeState_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("handedToPlatform");

        QTest::newRow("remote volumeUp") << QByteArray("/v1/remote") << QByteArray(R"({"command":"volumeUp"})")
                                         << "remote"
                                         << "volumeUp" << QStringList{"volumeUp"};
        QTest::newRow("remote name not among the keys")
            << QByteArray("/v1/remote") << QByteArray(R"({"command":"VolumeUp "})") << "remote"
            << "VolumeUp " << QStringList{"VolumeUp "};
        QTest::newRow("remote without command") << QByteArray("/v1/remote") << QByteArray("{}") << "remote"
                                                << "" << QStringList{""};
        QTest::newRow("text") << QByteArray("/v1/text") << QByteArray(R"({"value":"Merhaba"})") << "text"
                              << "Merhaba" << QStringList{};
    }

    void eventsBecomeState()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, type);
        QFETCH(QString, message);
        QFETCH(QStringList, handedToPlatform);

        Television tv(m_storage);
        QVERIFY2(!tv.controller->error(), qPrintable(tv.controller->error().value_or(QString())));
        const QString token = pair(tv);
        QVERIFY(!token.isEmpty());
        QVERIFY(tv.platform->commands.isEmpty());
        const qsizetype before = tv.listener->seen.size();

        Json req = request("POST", path.constData(), nullptr, token);
        if (!body.isEmpty())
            req["body"] = body.toBase64().toStdString();
        const auto [status, answer] = one(req);
        QCOMPARE(status, 200);
        QVERIFY2(answer == (Json{{"ok", true}}), answer.dump().c_str());

        const ReceiverEvent expected{*receiverEventTypeFromName(type), message};
        QTRY_VERIFY_WITH_TIMEOUT(tv.controller->lastEvent() && *tv.controller->lastEvent() == expected, 5000);
        // The platform has not answered yet: the event was announced without
        // waiting for it, and only once.
        QTest::qWait(100);
        QCOMPARE(tv.listener->seen.size(), before + 1);
        QVERIFY(tv.listener->seen.last().lastEvent == expected);
        QCOMPARE(tv.platform->commands, handedToPlatform);

        // Its answer, a failure included, leaves no trace.
        Q_EMIT tv.gate->opened();
        QTest::qWait(50);
        QCOMPARE(tv.listener->seen.size(), before + 1);
        QVERIFY(!tv.controller->error());
        QVERIFY(*tv.controller->lastEvent() == expected);
    }

    void eventsKeepTheirOrder()
    {
        Television tv(m_storage);
        const QString token = pair(tv);
        QVERIFY(!token.isEmpty());
        const qsizetype before = tv.listener->seen.size();

        const Json answers = exchange(Json::array({
            request("POST", "/v1/remote", Json{{"command", "up"}}, token),
            request("POST", "/v1/text", Json{{"value", "bir"}}, token),
            request("POST", "/v1/remote", Json{{"command", "home"}}, token),
        }));
        QCOMPARE(answers.size(), std::size_t(3));
        for (const Json &answer : answers)
            QCOMPARE(answer.value("status", 0), 200);

        QTRY_COMPARE_WITH_TIMEOUT(tv.listener->seen.size(), before + 3, 5000);
        QTest::qWait(50);
        QCOMPARE(tv.listener->seen.size(), before + 3);
        QVERIFY((tv.listener->seen[before].lastEvent == ReceiverEvent{ReceiverEventType::remote, "up"}));
        QVERIFY((tv.listener->seen[before + 1].lastEvent == ReceiverEvent{ReceiverEventType::text, "bir"}));
        QVERIFY((tv.listener->seen[before + 2].lastEvent == ReceiverEvent{ReceiverEventType::remote, "home"}));
        QCOMPARE(tv.platform->commands, (QStringList{"up", "home"}));
    }

    void mirroringChangesNotify()
    {
        Television tv(m_storage);
        AppController &c = *tv.controller;
        QVERIFY(c.mirror());
        QVERIFY2(bool(c.mirror()->onMirroringChanged), "start-up must hand the mirroring receiver a listener");
        const QString token = pair(tv);
        QVERIFY(!token.isEmpty());
        const qsizetype before = tv.listener->seen.size();
        const ReceiverEvent paired{ReceiverEventType::paired, QStringLiteral("Salon")};

        // As the mirroring receiver reports a session starting…
        c.mirror()->onMirroringChanged(true);
        QCOMPARE(tv.listener->seen.size(), before + 1);
        QVERIFY(*c.lastEvent() == paired);

        // …a stop request: the receiver reports the end of mirroring (it does
        // so even when nothing ran) and the server its own event, each
        // announced once, in that order…
        const auto [status, answer] = one(request("POST", "/v1/mirror/stop", nullptr, token));
        QCOMPARE(status, 200);
        const ReceiverEvent stopped{ReceiverEventType::mirror, QStringLiteral("Yansıtma durduruldu")};
        QTRY_VERIFY_WITH_TIMEOUT(c.lastEvent() && *c.lastEvent() == stopped, 5000);
        QTest::qWait(50);
        QCOMPARE(tv.listener->seen.size(), before + 3);
        QVERIFY(tv.listener->seen[before + 1].lastEvent == paired);
        QVERIFY(tv.listener->seen[before + 2].lastEvent == stopped);

        // …and a session ending on its own.
        c.mirror()->onMirroringChanged(false);
        QCOMPARE(tv.listener->seen.size(), before + 4);
        QTest::qWait(50);
        QCOMPARE(tv.listener->seen.size(), before + 4);
        QVERIFY(tv.platform->commands.isEmpty());
        QVERIFY(!c.error());
    }

    void codeDrawnAfterWrongGuessesIsAnnounced()
    {
        Television tv(m_storage);
        QVERIFY2(!tv.controller->error(), qPrintable(tv.controller->error().value_or(QString())));
        const QString shown = tv.controller->server()->pairCode();
        const qsizetype before = tv.listener->seen.size();

        // Wrong codes from as many addresses as the budget holds, none of
        // them locked out by itself.
        Json requests = Json::array();
        for (int n = 1; n <= PairingState::kWrongCodeBudget; ++n) {
            Json wrong = request("POST", "/v1/pair", Json{{"code", "1"}});
            wrong["source"] = "127.0.1." + std::to_string(n);
            requests.push_back(wrong);
        }
        const Json answers = exchange(requests);
        QCOMPARE(answers.size(), std::size_t(PairingState::kWrongCodeBudget));

        // The screen reads the code when the controller notifies: a new code
        // must come with a notification, though nothing was paired.
        QTRY_COMPARE_WITH_TIMEOUT(tv.listener->seen.size(), before + 1, 5000);
        QVERIFY(tv.controller->server()->pairCode() != shown);
        QVERIFY(!tv.controller->lastEvent());
    }

    // A start-up that fails part-way leaves nothing served that could answer
    // 200 for work the controller never hears of, and what the server does
    // report reaches the controller. (It used to stay unsubscribed, so a
    // server whose HTTPS had started before its discovery port failed took
    // texts and keys and dropped them.)
    void takenPortServesNothingUnheard_data()
    {
        QTest::addColumn<bool>("apiPortTaken");
        QTest::newRow("API port taken") << true;
        QTest::newRow("discovery port taken, after HTTPS started") << false;
    }
    void takenPortServesNothingUnheard()
    {
        QFETCH(bool, apiPortTaken);
        QTcpServer squatter;
        QUdpSocket udpSquatter;
        QString platformText;
        if (apiPortTaken) {
            QVERIFY(squatter.listen(QHostAddress::AnyIPv4, kFixedApiPort));
            // The platform's own words for the refusal, asked the same way.
            QTcpServer second;
            QVERIFY(!second.listen(QHostAddress::AnyIPv4, kFixedApiPort));
            platformText = second.errorString();
        } else {
            QVERIFY(udpSquatter.bind(QHostAddress::AnyIPv4, kFixedDiscoveryPort));
            QUdpSocket second;
            QVERIFY(!second.bind(QHostAddress::AnyIPv4, kFixedDiscoveryPort));
            platformText = second.errorString();
        }
        QVERIFY(!platformText.isEmpty());

        Television tv(m_storage);
        AppController &c = *tv.controller;
        QCOMPARE(c.error(), std::optional<QString>(platformText));
        QCOMPARE(c.isLoading(), false);
        QVERIFY(c.server());
        QVERIFY(c.mirror());
        QCOMPARE(tv.listener->seen.size(), 1);
        QCOMPARE(tv.listener->seen[0].isLoading, false);
        QCOMPARE(tv.listener->seen[0].error, std::optional<QString>(platformText));

        // Nothing of the receiver listens: no discovery answer, and the API
        // port is either someone else's or closed again.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        probe.writeDatagram(QByteArray(kDiscoveryProbe), QHostAddress::LocalHost, kFixedDiscoveryPort);
        QTest::qWait(200);
        QVERIFY(!probe.hasPendingDatagrams());
        if (!apiPortTaken) {
            QTcpServer free;
            QVERIFY2(free.listen(QHostAddress::AnyIPv4, kFixedApiPort), "the failed receiver still holds its API port");
        }

        // What the server reports reaches the controller all the same.
        Q_EMIT c.server()->events(ReceiverEvent{ReceiverEventType::text, QStringLiteral("Merhaba")});
        QTRY_VERIFY(c.lastEvent());
        QCOMPARE(c.lastEvent()->message, QStringLiteral("Merhaba"));
        QCOMPARE(tv.listener->seen.size(), 2);
    }
};

int main(int argc, char **argv)
{
    isolateNetwork();
    QCoreApplication application(argc, argv);
    ReceiverStartupTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_receiver_startup.moc"
