#include "services/local_network/discovery.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "domain/wire_text.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>

// Strict UTF-8 → JSON object → TvDevice at a reachable host; anything that
// fails on the way is dropped (any program may send to this port), with a
// debug line naming the sender and the reason, never the content.
std::optional<TvDevice> DeviceDiscoveryService::readReply(const QByteArray &bytes, const QHostAddress &sender,
                                                          const std::vector<LinkNetwork> &networks)
{
    const QString from = sender.toString();
    if (!decodeUtf8Strict(bytes)) {
        qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not valid UTF-8";
        return std::nullopt;
    }
    try {
        const Json object = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!object.is_object()) {
            qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not a JSON object";
            return std::nullopt;
        }
        bool ok = false;
        const QHostAddress senderV4(sender.toIPv4Address(&ok));
        if (!ok) {
            qCDebug(lcClient) << "discovery: dropped a reply from" << from << "which is not an IPv4 address";
            return std::nullopt;
        }
        std::optional<QString> announced;
        if (auto host = object.find("host"); host != object.end() && host->is_string())
            announced = qs(host->get<std::string>());
        return TvDevice::fromJson(object, reachableHost(announced, senderV4, networks));
    } catch (const std::exception &) {
        // The parser's message would quote what it read; the reason is enough.
        qCDebug(lcClient) << "discovery: dropped a reply from" << from << "that is not JSON or not a device";
        return std::nullopt;
    }
}

QString DeviceDiscoveryService::reachableHost(const std::optional<QString> &announced, const QHostAddress &sender,
                                              const std::vector<LinkNetwork> &networks)
{
    // A television on two networks may announce the address of the other
    // one, or a reply may come from an address that is not the one the
    // television serves on; an address on one of our own networks is one
    // this computer can reach directly.
    if (announced) {
        const QHostAddress address(*announced);
        if (address.protocol() == QAbstractSocket::IPv4Protocol && networkHolding(networks, address))
            return address.toString();
    }
    return sender.toString();
}

std::vector<QHostAddress> DeviceDiscoveryService::sweepTargets(const std::vector<LinkNetwork> &networks, int limit)
{
    std::vector<QHostAddress> targets;
    QSet<quint32> seen; // our own addresses are never asked
    for (const LinkNetwork &network : networks)
        seen.insert(network.address.toIPv4Address());
    for (const LinkNetwork &network : networks) {
        const quint32 own = network.address.toIPv4Address();
        const int prefix = std::max(network.prefixLength, 24);
        if (prefix >= 31)
            continue;
        const quint32 hostBits = (1u << (32 - prefix)) - 1;
        const quint32 base = own & ~hostBits;
        for (quint32 host = 1; host < hostBits; ++host) {
            const quint32 address = base | host;
            if (seen.contains(address))
                continue;
            if (int(targets.size()) >= limit)
                return targets;
            seen.insert(address);
            targets.emplace_back(address);
        }
    }
    return targets;
}

QCoro::Task<std::vector<TvDevice>> DeviceDiscoveryService::discover()
{
    m_report = Report();
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        throw AppError::platform(socket.errorString());
    // Qt sets SO_BROADCAST on every UDP socket it binds.

    const std::vector<LinkNetwork> all = networks ? *networks : localNetworks();
    std::vector<LinkNetwork> probed;
    for (const LinkNetwork &network : all) {
        const bool chosen = interfaceName ? network.interfaceName == *interfaceName : probedByDefault(network.kind);
        m_report.links.push_back({network, chosen && !network.broadcast.isNull()});
        if (m_report.links.back().probed)
            probed.push_back(network);
    }
    if (interfaceName && probed.empty())
        throw AppError::state(
            QStringLiteral("“%1” adlı, IPv4 yayın adresi olan bir ağ arayüzü yok.").arg(*interfaceName));
    const auto reportFor = [this](const QHostAddress &address) -> LinkReport * {
        for (LinkReport &link : m_report.links) {
            if (link.network.contains(address))
                return &link;
        }
        return nullptr;
    };

    std::vector<QString> order;
    QHash<QString, TvDevice> table;
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            if (!datagram.isValid()) {
                qCDebug(lcClient) << "discovery: a datagram could not be received:" << socket.errorString();
                continue;
            }
            if (auto device = readReply(datagram.data(), datagram.senderAddress(), all)) {
                ++m_report.answers;
                if (LinkReport *link = reportFor(datagram.senderAddress()))
                    ++link->answers;
                if (!table.contains(device->id))
                    order.push_back(device->id);
                table.insert(device->id, *device);
            }
        }
    });

    const QByteArray probe(kDiscoveryProbe);
    // With no LAN of a known kind, the limited broadcast goes wherever the
    // routes send it, and fails where there is none.
    const std::optional<QHostAddress> single =
        target ? target : (probed.empty() ? std::optional<QHostAddress>(QHostAddress::Broadcast) : std::nullopt);
    if (single) {
        m_report.target = *single;
        if (socket.writeDatagram(probe, *single, targetPort) < 0)
            throw AppError::platform(socket.errorString());
    } else {
        // The limited broadcast would leave by one interface only, the one
        // the routes pick; a network's own broadcast address leaves by that
        // network's interface.
        QString lastFailure;
        int sent = 0;
        for (LinkReport &link : m_report.links) {
            if (!link.probed)
                continue;
            if (socket.writeDatagram(probe, link.network.broadcast, targetPort) < 0) {
                lastFailure = socket.errorString();
                qCDebug(lcClient) << "discovery: no probe on" << link.network.describe() << ":" << lastFailure;
                continue;
            }
            ++link.probes;
            ++sent;
        }
        if (sent == 0 && !lastFailure.isEmpty())
            throw AppError::platform(lastFailure);
    }

    QTimer window;
    window.setSingleShot(true);
    window.start(kWindow);
    co_await window;

    // Access points and firewalls that drop broadcasts let unicast through:
    // ask every address of our own /24s, paced, and keep listening a while.
    if (order.empty() && sweep && !target) {
        m_report.swept = true;
        QElapsedTimer clock;
        clock.start();
        const std::vector<QHostAddress> targets = sweepTargets(probed);
        QTimer pace;
        pace.setSingleShot(true);
        for (size_t i = 0; i < targets.size(); ++i) {
            if (i > 0 && i % kSweepBatch == 0) {
                pace.start(kSweepPace);
                co_await pace;
            }
            // A neighbour that cannot be resolved fails only its own datagram.
            if (socket.writeDatagram(probe, targets[i], targetPort) >= 0) {
                if (LinkReport *link = reportFor(targets[i]))
                    ++link->sweepProbes;
            }
        }
        QTimer linger;
        linger.setSingleShot(true);
        linger.start(kSweepLinger);
        co_await linger;
        m_report.sweepMs = clock.elapsed();
    }

    socket.disconnect();
    socket.close();
    std::vector<TvDevice> devices;
    devices.reserve(order.size());
    for (const QString &id : order)
        devices.push_back(table.value(id));
    co_return devices;
}
