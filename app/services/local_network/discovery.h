#pragma once

#include "domain/models.h"

#include <QCoroTask>
#include <QHostAddress>

#include <chrono>
#include <optional>
#include <vector>

inline constexpr quint16 kDiscoveryPort = 45874;
inline constexpr char kDiscoveryProbe[] = "PIRVE_DISCOVER_V1";

// Finds televisions by one UDP broadcast. Holds no state between searches.
class DeviceDiscoveryService {
public:
    static constexpr std::chrono::milliseconds kWindow{2000};

    // Televisions that answered within the window, one per id, in first-seen
    // order with the latest reply's data. Fails only when the socket cannot be
    // opened or the probe cannot be sent.
    QCoro::Task<std::vector<TvDevice>> discover();

    // One reply datagram as a television, listed at the address it came
    // from; nothing when it is not strict UTF-8, a JSON object and a device
    // description. Never throws.
    static std::optional<TvDevice> readReply(const QByteArray &bytes, const QHostAddress &sender);

    // Where the probe goes; tests point it at a loopback address.
    QHostAddress target = QHostAddress::Broadcast;
    quint16 targetPort = kDiscoveryPort;
};
