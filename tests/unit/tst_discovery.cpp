// DeviceDiscoveryService against fake receivers on loopback addresses: what
// the probe looks like, which replies are kept, in which order, with which
// host, and where the window ends.

#include "domain/app_error.h"
#include "services/local_network/discovery.h"

#include <QCoroTask>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

struct Found {
    std::vector<TvDevice> devices;
    QString failure;
};

// Runs a search to its end on a nested loop. (QCoro::waitFor never returns
// when the task throws.)
Found search(DeviceDiscoveryService &service)
{
    Found found;
    QEventLoop loop;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            found.devices = co_await service.discover();
        } catch (const std::exception &error) {
            found.failure = errorText(error);
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    return found;
}

// Answers each probe with a script of datagrams, each sent after its delay
// from one of two loopback addresses.
class FakeReceivers : public QObject {
public:
    struct Reply {
        int delayMs;
        bool second; // from 127.0.0.2 instead of 127.0.0.1
        QByteArray bytes;
    };

    explicit FakeReceivers(QList<Reply> script) : m_script(std::move(script))
    {
        QVERIFY(m_first.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QVERIFY(m_second.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        connect(&m_first, &QUdpSocket::readyRead, this, [this] {
            while (m_first.hasPendingDatagrams()) {
                const QNetworkDatagram probe = m_first.receiveDatagram();
                probes.append(probe.data());
                for (const Reply &reply : m_script) {
                    QTimer::singleShot(reply.delayMs, this,
                                       [this, reply, to = probe.senderAddress(), port = quint16(probe.senderPort())] {
                                           (reply.second ? m_second : m_first).writeDatagram(reply.bytes, to, port);
                                       });
                }
            }
        });
    }
    quint16 port() const { return m_first.localPort(); }

    QList<QByteArray> probes;

private:
    QList<Reply> m_script;
    QUdpSocket m_first;
    QUdpSocket m_second;
};

} // namespace

class DiscoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void repliesMergedInFirstSeenOrder()
    {
        const QByteArray fp(64, 'a');
        FakeReceivers receivers({
            {0, false, R"({"id":"A","name":"Salon","host":"127.0.0.1","port":45873,"tlsFingerprint":"old"})"},
            {50, true, R"({"id":"B","name":"Yatak odası","host":"192.168.1.99","port":45999,"publicKey":"pk"})"},
            // Dropped: not UTF-8, not JSON, not an object, no id, wrong types,
            // nothing at all.
            {60, false, "{\"id\":\"X1\",\"name\":\"\xff\xfe\"}"},
            {60, false, "PIRVE_DISCOVER_V1"},
            {60, false, R"([{"id":"X2"}])"},
            {60, false, R"({"name":"no id"})"},
            {60, false, R"({"id":7})"},
            {60, false, R"({"id":"X3","port":"45873"})"},
            {60, false, R"({"id":"X4","name":42})"},
            {60, false, ""},
            // A again, now from the other address and with new data.
            {100, true,
             "{\"id\":\"A\",\"name\":\"Salon TV\",\"host\":\"10.0.0.9\",\"port\":45873,\"tlsFingerprint\":\"" + fp
                 + "\"}"},
            // Inside the window, with only an id and a fingerprint.
            {1200, false, R"({"id":"C","tlsFingerprint":"ff"})"},
            // After the window.
            {3200, false, R"({"id":"D"})"},
        });
        DeviceDiscoveryService service;
        service.target = QHostAddress(QStringLiteral("127.0.0.1"));
        service.targetPort = receivers.port();

        const Found found = search(service);
        QCOMPARE(found.failure, QString());
        QCOMPARE(receivers.probes, QList<QByteArray>{QByteArray("PIRVE_DISCOVER_V1")});

        QStringList ids;
        for (const TvDevice &device : found.devices)
            ids.append(device.id);
        QCOMPARE(ids, (QStringList{"A", "B", "C"}));

        // A: the later reply's data, at the first reply's place, with the
        // host the later datagram came from.
        QCOMPARE(found.devices[0].name, QStringLiteral("Salon TV"));
        QCOMPARE(found.devices[0].host, QStringLiteral("127.0.0.2"));
        QCOMPARE(found.devices[0].tlsFingerprint, QString::fromLatin1(fp));
        // B: the host is the datagram's source, not what the reply says.
        QCOMPARE(found.devices[1].host, QStringLiteral("127.0.0.2"));
        QCOMPARE(found.devices[1].name, QStringLiteral("Yatak odası"));
        QCOMPARE(found.devices[1].port, 45999);
        QCOMPARE(found.devices[1].publicKey, QStringLiteral("pk"));
        // C: the defaults.
        QCOMPARE(found.devices[2].name, QStringLiteral("Android TV"));
        QCOMPARE(found.devices[2].port, 45873);
        QCOMPARE(found.devices[2].publicKey, QString());
        QCOMPARE(found.devices[2].host, QStringLiteral("127.0.0.1"));
    }

    void nobodyAnswers()
    {
        // A port nobody listens on: the probe draws an ICMP refusal at most.
        quint16 port;
        {
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            port = probe.localPort();
        }
        DeviceDiscoveryService service;
        service.target = QHostAddress(QStringLiteral("127.0.0.1"));
        service.targetPort = port;
        const Found found = search(service);
        QCOMPARE(found.failure, QString());
        QVERIFY(found.devices.empty());
    }

    // Searches are independent: each has its own socket and table.
    void secondSearchStartsAfresh()
    {
        FakeReceivers receivers({{0, false, R"({"id":"A"})"}});
        DeviceDiscoveryService service;
        service.target = QHostAddress(QStringLiteral("127.0.0.1"));
        service.targetPort = receivers.port();
        QCOMPARE(search(service).devices.size(), size_t(1));
        QCOMPARE(search(service).devices.size(), size_t(1));
        QCOMPARE(receivers.probes.size(), 2);
    }
};

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
