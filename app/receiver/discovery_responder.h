#pragma once

#include "domain/models.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QObject>

#include <functional>

class QUdpSocket;

// The television's answer to discovery: every probe on the discovery port is
// answered, to its sender's address and port, with the device description.
// Probes are not remembered and nothing is limited.
class DiscoveryResponder : public QObject {
    Q_OBJECT

public:
    // Builds the description a probe is answered with.
    using DevicePayload = std::function<QCoro::Task<Json>()>;

    explicit DiscoveryResponder(DevicePayload devicePayload, QObject *parent = nullptr);
    ~DiscoveryResponder() override;

    // Binds the discovery socket on every IPv4 address; throws AppError
    // (platform) when the port cannot be had. A second call does nothing.
    void bind(quint16 port);

private:
    void _handleDiscovery();
    QCoro::Task<> _answerProbe(QHostAddress address, quint16 port);

    DevicePayload m_devicePayload;
    QUdpSocket *_discoverySocket = nullptr;
};
