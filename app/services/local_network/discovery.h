#pragma once

#include "domain/models.h"
#include "services/local_network/network_links.h"

#include <QCoroTask>
#include <QHostAddress>

#include <chrono>
#include <optional>
#include <vector>

inline constexpr quint16 kDiscoveryPort = 45874;
inline constexpr char kDiscoveryProbe[] = "PIRVE_DISCOVER_V1";

// Finds televisions by UDP: one probe to the broadcast address of every LAN
// this computer is on, and, when no answer comes because the network drops
// broadcasts, a paced unicast sweep of its own /24 networks. Keeps nothing
// between searches but the account of the last one (lastReport()).
class DeviceDiscoveryService {
public:
    static constexpr std::chrono::milliseconds kWindow{2000};
    // The sweep: at most this many datagrams (two full /24s), in batches of
    // kSweepBatch one kSweepPace apart, then kSweepLinger for late answers.
    // 254 addresses take about 1.3 s in all.
    static constexpr int kSweepLimit = 508;
    static constexpr int kSweepBatch = 32;
    static constexpr std::chrono::milliseconds kSweepPace{40};
    static constexpr std::chrono::milliseconds kSweepLinger{1000};

    // What one search did on each network of this computer.
    struct LinkReport {
        LinkNetwork network;
        bool probed = false;
        int probes = 0;      // broadcast probes sent there
        int sweepProbes = 0; // unicast probes of the sweep sent there
        int answers = 0;     // replies that came from that network
    };
    struct Report {
        std::vector<LinkReport> links;
        QHostAddress target; // when a test named the probe's destination
        bool swept = false;
        qint64 sweepMs = 0;
        int answers = 0;
    };

    // Televisions that answered, one per id, in first-seen order with the
    // latest reply's data, each at an address this computer reaches. Fails
    // only when the socket cannot be opened, every probe failed to leave, or
    // `interfaceName` names no interface with an IPv4 network.
    QCoro::Task<std::vector<TvDevice>> discover();

    // One reply datagram as a television; nothing when it is not strict
    // UTF-8, a JSON object and a device description. Never throws. Its host
    // is reachableHost() of what it announces.
    static std::optional<TvDevice> readReply(const QByteArray &bytes, const QHostAddress &sender,
                                             const std::vector<LinkNetwork> &networks = {});
    // The address a television is listed at: the one it announces when that
    // lies on one of `networks`, else the address its reply came from.
    static QString reachableHost(const std::optional<QString> &announced, const QHostAddress &sender,
                                 const std::vector<LinkNetwork> &networks);
    // The sweep's destinations: every other host address of the /24 around
    // each network's own address (the network itself when it is smaller), in
    // network order, without repeats, at most `limit`.
    static std::vector<QHostAddress> sweepTargets(const std::vector<LinkNetwork> &networks, int limit = kSweepLimit);

    const Report &lastReport() const { return m_report; }

    // When set, the probe goes there alone and nothing is swept; tests point
    // it at a loopback address.
    std::optional<QHostAddress> target;
    quint16 targetPort = kDiscoveryPort;
    // Probe this interface only, whatever its kind.
    std::optional<QString> interfaceName;
    // This computer's networks; read from the system when unset.
    std::optional<std::vector<LinkNetwork>> networks;
    bool sweep = true;

private:
    Report m_report;
};
