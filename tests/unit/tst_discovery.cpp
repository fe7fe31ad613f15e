// DeviceDiscoveryService against fake receivers on loopback addresses: what
// the probe looks like, which replies are kept, in which order, with which
// host, and where the window ends; the sweep that follows a silent window;
// which links are searched, read from a sysfs tree like the kernel's.

#include "domain/app_error.h"
#include "services/local_network/discovery.h"

#include <QCoroTask>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// Exercises the discovery service in two ways: whole searches over real UDP sockets, and direct
// calls to its rules for hosts, sweep addresses and link kinds. A socket test scripts the fake
// receivers, points a service at their port and runs the search, which ends as either a device
// list or a failure text. Receivers and service share one thread, so answers go out only while the
// search spins its event loop, and the receivers must be bound before it starts. The direct tests
// are driven by tables and need neither sockets nor waiting.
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
    // The lambda is a coroutine that reaches its captures through the closure object, so it must
    // stay a named local that lives until the loop has ended; called as a temporary, it would
    // leave dangling references after its first suspension.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            found.devices = co_await service.discover();
        } catch (const std::exception &error) {
            // Turning the exception into text here lets the two lines below still run. If it
            // escaped the coroutine, nothing would quit the loop and the test would hang.
            found.failure = errorText(error);
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    // A search that ends without suspending has already called quit(), which does nothing to a
    // loop that is not running yet. Entering exec() then would wait forever.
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
        // Port 0 lets the system pick a free port. Only this socket is listened on; the second one
        // just sends, so its replies differ from the probed receiver in both address and port.
        QVERIFY(m_first.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QVERIFY(m_second.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        connect(&m_first, &QUdpSocket::readyRead, this, [this] {
            while (m_first.hasPendingDatagrams()) {
                const QNetworkDatagram probe = m_first.receiveDatagram();
                probes.append(probe.data());
                for (const Reply &reply : m_script) {
                    // Delays count from the probe's arrival. The reply and the sender's address
                    // are captured by value because the timers fire after this loop has moved on,
                    // and `this` as context drops those still pending when the receivers are
                    // destroyed, such as a reply due after the search has ended.
                    QTimer::singleShot(reply.delayMs, this,
                                       [this, reply, to = probe.senderAddress(), port = quint16(probe.senderPort())] {
                                           (reply.second ? m_second : m_first).writeDatagram(reply.bytes, to, port);
                                       });
                }
            }
        });
    }
    quint16 port() const { return m_first.localPort(); }

    // Payloads in order of arrival, one per probe received, so tests can check how many probes got
    // here as well as what they said.
    QList<QByteArray> probes;

private:
    // Replayed from its start for each probe, which is why one script can serve several searches.
    QList<Reply> m_script;
    QUdpSocket m_first;
    QUdpSocket m_second;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for the
// slot it is named after. Each row calls the test slot again from the top.
class DiscoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Traces one window: A arrives at 0 ms, B at 50, A again at 100, C at 1200 and D at 3200. The
    // expected list A, B, C therefore requires the window to close somewhere between the last two.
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
        // None of the announced hosts is on a network of this computer.
        service.networks = std::vector<LinkNetwork>{};

        const Found found = search(service);
        QCOMPARE(found.failure, QString());
        QCOMPARE(receivers.probes, QList<QByteArray>{QByteArray("PIRVE_DISCOVER_V1")});

        QStringList ids;
        for (const TvDevice &device : found.devices)
            ids.append(device.id);
        // A mismatch returns from the test here, which keeps the indexes 0 to 2 below within the
        // list.
        QCOMPARE(ids, (QStringList{"A", "B", "C"}));

        // A: the later reply's data, at the first reply's place, with the
        // host the later datagram came from.
        QCOMPARE(found.devices[0].name, QStringLiteral("Salon TV"));
        QCOMPARE(found.devices[0].host, QStringLiteral("127.0.0.2"));
        QCOMPARE(found.devices[0].tlsFingerprint, QString::fromLatin1(fp));
        // B: the host is the datagram's source, not what the reply says.
        QCOMPARE(found.devices[1].host, QStringLiteral("127.0.0.2"));
        QCOMPARE(found.devices[1].name, QStringLiteral("Yatak odası"));
        // The port comes from the reply's JSON, unlike the host; the sending socket's own port
        // plays no part.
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
            // Binding finds a free port number, and the end of the scope closes the socket again
            // before the search sends to it.
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            port = probe.localPort();
        }
        DeviceDiscoveryService service;
        service.target = QHostAddress(QStringLiteral("127.0.0.1"));
        service.targetPort = port;
        const Found found = search(service);
        // Silence is a normal result: an empty list with no failure text.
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
        // Both searches would list one device even if the second merely repeated the first result;
        // two recorded probes show that it really asked again.
        QCOMPARE(receivers.probes.size(), 2);
    }

    // The announced host is listed only when it is an address inside one of our networks.
    // Otherwise the sender is listed, even when the sender is on none of them either.
    void reachableHost_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("listed");

        QTest::newRow("announced on our network") << "192.168.7.40"
                                                  << "10.1.0.9"
                                                  << "192.168.7.40";
        QTest::newRow("announced elsewhere, sender ours") << "172.16.5.5"
                                                          << "10.1.0.9"
                                                          << "10.1.0.9";
        QTest::newRow("neither ours") << "172.16.5.5"
                                      << "172.16.9.9"
                                      << "172.16.9.9";
        // The null QString stands for a reply without a host and becomes nullopt in the test. An
        // empty but non-null string would count as announced.
        QTest::newRow("nothing announced") << QString() << "10.1.0.9"
                                           << "10.1.0.9";
        QTest::newRow("announced a name") << "tv.local"
                                          << "10.1.0.9"
                                          << "10.1.0.9";
        QTest::newRow("just outside our /24") << "192.168.8.1"
                                              << "10.1.0.9"
                                              << "10.1.0.9";
    }

    void reachableHost()
    {
        QFETCH(QString, announced);
        QFETCH(QString, sender);
        QFETCH(QString, listed);
        const std::vector<LinkNetwork> ours{network("eth0", "10.1.0.5", 24), network("wlan0", "192.168.7.20", 24)};
        const std::optional<QString> given = announced.isNull() ? std::nullopt : std::optional<QString>(announced);
        QCOMPARE(DeviceDiscoveryService::reachableHost(given, QHostAddress(sender), ours), listed);

        // The same through a whole reply.
        Json reply{{"id", "T"}};
        // Without an announced host the key is left out altogether, so the parser's handling of a
        // missing member is covered too.
        if (given)
            reply["host"] = ss(*given);
        const auto device =
            DeviceDiscoveryService::readReply(QByteArray::fromStdString(reply.dump()), QHostAddress(sender), ours);
        QVERIFY(device);
        QCOMPARE(device->host, listed);
    }

    void sweepTargets_data()
    {
        QTest::addColumn<QStringList>("networks"); // "address/prefix"
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");

        // 256 addresses less network, broadcast and our own leave 253.
        QTest::newRow("a /24") << QStringList{"10.9.8.7/24"} << 508 << 253 << "10.9.8.1"
                               << "10.9.8.254";
        QTest::newRow("a /16 gives its own /24 only") << QStringList{"172.20.30.40/16"} << 508 << 253 << "172.20.30.1"
                                                      << "172.20.30.254";
        // The block runs from .16 to .31. Its usable hosts are .17 to .30, and leaving out our own
        // .17 gives 13, starting at .18.
        QTest::newRow("a /28") << QStringList{"192.168.1.17/28"} << 508 << 13 << "192.168.1.18"
                               << "192.168.1.30";
        QTest::newRow("a /31 is not swept") << QStringList{"10.0.0.0/31"} << 508 << 0 << ""
                                            << "";
        QTest::newRow("two networks, bounded")
            << QStringList{"10.9.8.7/24", "10.9.9.7/24", "10.9.10.7/24"} << 508 << 508 << "10.9.8.1"
            << "10.9.10.2";
        // The /25 lies within the /24, so it adds no new targets, but its own address is excluded
        // as well: 254 less two is 252.
        QTest::newRow("the same /24 twice") << QStringList{"10.9.8.7/24", "10.9.8.9/25"} << 508 << 252 << "10.9.8.1"
                                            << "10.9.8.254";
    }

    void sweepTargets()
    {
        QFETCH(QStringList, networks);
        QFETCH(int, limit);
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        std::vector<LinkNetwork> ours;
        for (const QString &text : networks)
            ours.push_back(
                network("eth0", text.section(QLatin1Char('/'), 0, 0), text.section(QLatin1Char('/'), 1).toInt()));

        const std::vector<QHostAddress> targets = DeviceDiscoveryService::sweepTargets(ours, limit);
        QCOMPARE(int(targets.size()), count);
        QSet<quint32> seen;
        for (const QHostAddress &target : targets) {
            // Never our own address, never a network or broadcast address,
            // never outside the /24 of one of our addresses, never twice.
            QVERIFY2(!seen.contains(target.toIPv4Address()), qPrintable(target.toString()));
            seen.insert(target.toIPv4Address());
            const quint8 last8 = quint8(target.toIPv4Address() & 0xff);
            // Checks only the edges of a /24. For the /28 row, the edges .16 and .31 are covered
            // by the expected count, first and last address.
            QVERIFY(last8 != 0 && last8 != 255);
            bool inside = false;
            for (const LinkNetwork &own : ours) {
                // Compared with every one of our addresses, not just the one whose network
                // produced the target, since overlapping networks could otherwise let one address
                // be swept on behalf of another.
                QVERIFY(target != own.address);
                // Networks wider than a /24 are held to the /24 around our address, while narrower
                // ones keep their own prefix: 16 becomes 24, 28 stays 28.
                inside = inside || target.isInSubnet(own.address, std::max(own.prefixLength, 24));
            }
            QVERIFY2(inside, qPrintable(target.toString()));
        }
        // Rows expecting no targets stop here, because front() and back() on an empty vector are
        // undefined.
        if (count > 0) {
            QCOMPARE(targets.front().toString(), first);
            QCOMPARE(targets.back().toString(), last);
        }
    }

    // Broadcasts that reach nobody, then the sweep: the receiver at
    // 127.0.0.1 answers its unicast probe and is listed.
    void sweepAfterSilentWindow()
    {
        FakeReceivers receivers({{0, false, R"({"id":"S","name":"Salon"})"}});
        DeviceDiscoveryService service;
        service.targetPort = receivers.port();
        // Our own address is .200, so the sweep covers .1 to .254 without it: 253 probes, one of
        // which reaches the receiver at .1.
        LinkNetwork loop = network("lo-test", "127.0.0.200", 24);
        loop.broadcast = QHostAddress(QStringLiteral("127.0.0.255"));
        service.networks = std::vector<LinkNetwork>{loop};

        const Found found = search(service);
        QCOMPARE(found.failure, QString());
        QCOMPARE(found.devices.size(), size_t(1));
        QCOMPARE(found.devices[0].id, QStringLiteral("S"));
        QCOMPARE(found.devices[0].host, QStringLiteral("127.0.0.1"));
        // One recorded probe means that the broadcast did not reach the receiver and that the
        // sweep asked it once.
        QCOMPARE(receivers.probes, QList<QByteArray>{QByteArray("PIRVE_DISCOVER_V1")});
        const auto &report = service.lastReport();
        QVERIFY(report.swept);
        QCOMPARE(report.links.size(), size_t(1));
        QCOMPARE(report.links[0].probes, 1);
        QCOMPARE(report.links[0].sweepProbes, 253);
        QCOMPARE(report.links[0].answers, 1);

        // Told not to sweep, the same search finds nothing.
        service.sweep = false;
        // With the sweep off only the broadcast remains, so an empty list also confirms that the
        // device above was found by the sweep.
        QVERIFY(search(service).devices.empty());
        QVERIFY(!service.lastReport().swept);
    }

    // An interface named on the command line that has no IPv4 network.
    void unknownInterface()
    {
        DeviceDiscoveryService service;
        service.networks = std::vector<LinkNetwork>{network("eth0", "10.1.0.5", 24)};
        service.interfaceName = QStringLiteral("eth9");
        const Found found = search(service);
        // A wrong interface name must end in an error that names it, not in an empty list that
        // would look like silence.
        QVERIFY2(found.failure.contains(QStringLiteral("eth9")), qPrintable(found.failure));
    }

    void linkKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("files"); // "path=content" below the link; "path/" a folder
        QTest::addColumn<int>("qtType");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("probed");

        // Rows with sysfs files pass Unknown as Qt's type, so the expected kind has to come from
        // the files.
        const int unknown = QNetworkInterface::Unknown;
        QTest::newRow("wired") << "enp3s0" << QStringList{"type=1", "uevent=INTERFACE=enp3s0", "device/"} << unknown
                               << int(LinkKind::Ethernet) << true;
        QTest::newRow("veth") << "pv0" << QStringList{"type=1", "uevent=INTERFACE=pv0"} << unknown
                              << int(LinkKind::Ethernet) << true;
        // The type is 1, as for a wired link; the DEVTYPE line in uevent is what tells them apart.
        QTest::newRow("wi-fi") << "wlp2s0" << QStringList{"type=1", "uevent=DEVTYPE=wlan\nINTERFACE=wlp2s0"} << unknown
                               << int(LinkKind::Wifi) << true;
        QTest::newRow("docker bridge") << "docker0"
                                       << QStringList{"type=1", "uevent=DEVTYPE=bridge", "bridge/", "brif/veth1a2b/",
                                                      "../veth1a2b/type=1"}
                                       << unknown << int(LinkKind::VirtualBridge) << false;
        // The name suggests a wired port, yet the bridge folder decides, and its only member is a
        // tap device rather than hardware.
        QTest::newRow("bridge named like a wired port")
            << "eth1" << QStringList{"type=1", "bridge/", "brif/vnet0/", "../vnet0/tun_flags=0x1002"} << unknown
            << int(LinkKind::VirtualBridge) << false;
        // Differs from the docker bridge in its member: enp3s0 has a device folder, so the bridge
        // leads to a real network and is probed.
        QTest::newRow("LAN bridge") << "br0"
                                    << QStringList{"type=1", "uevent=DEVTYPE=bridge", "bridge/", "brif/enp3s0/",
                                                   "../enp3s0/device/"}
                                    << unknown << int(LinkKind::LanBridge) << true;
        QTest::newRow("named like docker, plain")
            << "docker0" << QStringList{"type=1"} << unknown << int(LinkKind::Ethernet) << true;
        QTest::newRow("tun") << "tun0" << QStringList{"type=65534", "tun_flags=0x1001"} << unknown
                             << int(LinkKind::Tunnel) << false;
        // Carries the same type as Ethernet, so tun_flags must outweigh it.
        QTest::newRow("tap") << "tap0" << QStringList{"type=1", "tun_flags=0x1002"} << unknown << int(LinkKind::Tunnel)
                             << false;
        QTest::newRow("wireguard") << "wg0" << QStringList{"type=65534", "uevent=DEVTYPE=wireguard"} << unknown
                                   << int(LinkKind::Tunnel) << false;
        QTest::newRow("ppp") << "ppp0" << QStringList{"type=512"} << unknown << int(LinkKind::Tunnel) << false;
        QTest::newRow("loopback") << "lo" << QStringList{"type=772"} << unknown << int(LinkKind::Loopback) << false;
        QTest::newRow("no sysfs: Qt says Wi-Fi")
            << "en0" << QStringList{} << int(QNetworkInterface::Wifi) << int(LinkKind::Wifi) << true;
        QTest::newRow("no sysfs: Qt says virtual")
            << "utun3" << QStringList{} << int(QNetworkInterface::Virtual) << int(LinkKind::Tunnel) << false;
    }

    void linkKinds()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, files);
        QFETCH(int, qtType);
        QFETCH(int, kind);
        QFETCH(bool, probed);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString link = root.filePath(name);
        // With no entries the link's folder is not created at all, which is how a system without
        // sysfs looks to the classifier.
        if (!files.isEmpty())
            QVERIFY(QDir().mkpath(link));
        for (const QString &entry : files) {
            // Entries beginning with "../" land beside the link, where a bridge's member has its
            // own folder.
            const QString path = link + QLatin1Char('/') + entry.section(QLatin1Char('='), 0, 0);
            if (path.endsWith(QLatin1Char('/'))) {
                QVERIFY(QDir().mkpath(path));
                continue;
            }
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // Declared inside the loop so that it is flushed and closed on each pass, before the
            // classifier reads the tree.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Takes everything after the first equals sign, so "uevent=DEVTYPE=wlan" writes
            // "DEVTYPE=wlan". The newline matches how sysfs attributes usually end.
            file.write(entry.section(QLatin1Char('='), 1).toUtf8() + '\n');
        }
        const LinkKind found = classifyLink(name, QNetworkInterface::InterfaceType(qtType), root.path());
        QCOMPARE(int(found), kind);
        QCOMPARE(probedByDefault(found), probed);
    }

private:
    // Leaves the broadcast address unset; a test that searches through the network's broadcast has
    // to fill it in itself.
    static LinkNetwork network(const QString &name, const QString &address, int prefix)
    {
        LinkNetwork network;
        network.interfaceName = name;
        network.kind = LinkKind::Ethernet;
        network.address = QHostAddress(address);
        network.prefixLength = prefix;
        return network;
    }
};

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
