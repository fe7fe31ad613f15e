#pragma once

#include "domain/models.h"
#include "receiver/probe_budget.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QObject>

#include <functional>

class QUdpSocket;

// The television's answer to discovery: probes on the discovery port are
// answered, to their sender's address and port, with the device description,
// within the bounds of a ProbeBudget (so a flood gets a trickle and other
// companions are still answered).
class DiscoveryResponder : public QObject {
    Q_OBJECT

public:
    // Builds the description a probe is answered with, given the interface
    // the probe arrived on (0 when unknown) and its sender.
    using DevicePayload = std::function<QCoro::Task<Json>(int interfaceIndex, QHostAddress sender)>;

    explicit DiscoveryResponder(DevicePayload devicePayload, QObject *parent = nullptr);
    ~DiscoveryResponder() override;

    // Binds the discovery socket on every IPv4 address; throws AppError
    // (platform) when the port cannot be had. A second call does nothing.
    void bind(quint16 port);

    // Whether a datagram from `sender` arriving at `now` gets an answer: the
    // exact probe, within the budget (which it spends). No sockets involved.
    bool shouldAnswer(const QByteArray &datagram, const QHostAddress &sender,
                      ProbeBudget::Clock::time_point now = ProbeBudget::Clock::now());

private:
    void _handleDiscovery();
    QCoro::Task<> _answerProbe(QHostAddress address, quint16 port, int interfaceIndex);

    DevicePayload m_devicePayload;
    ProbeBudget m_budget;
    QUdpSocket *_discoverySocket = nullptr;
};
