/*
 * Answers discovery probes over UDP with a JSON description of the device. bind() opens the
 * socket, whose readyRead signal drives _handleDiscovery(); each datagram that passes
 * shouldAnswer() starts its own _answerProbe() coroutine. Those may overlap while descriptions are
 * being built, and each looks at the shared socket pointer again before it sends.
 */
#include "receiver/discovery_responder.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "domain/wire_text.h"
#include "services/local_network/discovery.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

DiscoveryResponder::DiscoveryResponder(DevicePayload devicePayload, QObject *parent)
    : QObject(parent),
      m_devicePayload(std::move(devicePayload))
{}

DiscoveryResponder::~DiscoveryResponder() = default;

void DiscoveryResponder::bind(quint16 port)
{
    if (_discoverySocket)
        return;
    auto socket = new QUdpSocket(this);
    if (!socket->bind(QHostAddress::AnyIPv4, port)) {
        // The text is copied out first because the socket that holds it is deleted next.
        const QString reason = socket->errorString();
        delete socket;
        throw AppError::platform(reason);
    }
    // Set only after a successful bind, so a failed attempt can be repeated.
    _discoverySocket = socket;
    QObject::connect(socket, &QUdpSocket::readyRead, this, &DiscoveryResponder::_handleDiscovery);
}

void DiscoveryResponder::_handleDiscovery()
{
    // Drains the queue: Qt does not emit readyRead again while earlier datagrams are left unread.
    while (_discoverySocket && _discoverySocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _discoverySocket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        if (!shouldAnswer(datagram.data(), datagram.senderAddress()))
            continue;
        _answerProbe(datagram.senderAddress(), quint16(datagram.senderPort()),
                     int(datagram.interfaceIndex())); // answers on its own
    }
}

bool DiscoveryResponder::shouldAnswer(const QByteArray &datagram, const QHostAddress &sender,
                                      ProbeBudget::Clock::time_point now)
{
    // The comparison covers the whole datagram and comes before the budget, so stray traffic
    // spends none of it.
    const auto text = decodeUtf8Strict(datagram);
    if (!text || *text != QLatin1String(kDiscoveryProbe)) {
        qCDebug(lcServer) << "discovery: no answer to a datagram that is not the probe, from" << sender.toString()
                          << "of" << datagram.size() << "bytes";
        return false;
    }
    if (!m_budget.allow(sender, now)) {
        qCDebug(lcServer) << "discovery: probe from" << sender.toString() << "over the answer budget";
        return false;
    }
    return true;
}

// The parameters are taken by value because the coroutine may outlive the datagram they came from.
QCoro::Task<> DiscoveryResponder::_answerProbe(QHostAddress address, quint16 port, int interfaceIndex)
{
    QPointer<DiscoveryResponder> self(this);
    // Nobody awaits this task, so failures end in the log here; the handler uses only locals, as
    // the responder may be gone by then.
    try {
        const Json payload = co_await m_devicePayload(interfaceIndex, address);
        // `self` must be tested first: after the wait the object may be destroyed, and reading its
        // socket member would then be invalid.
        if (!self || !_discoverySocket)
            co_return;
        const std::string text = payload.dump();
        if (_discoverySocket->writeDatagram(text.data(), qint64(text.size()), address, port) < 0)
            qCDebug(lcServer) << "discovery: answer to" << address.toString()
                              << "not sent:" << _discoverySocket->errorString();
    } catch (...) {
        // Nothing is sent for that probe; the socket keeps listening.
        qCDebug(lcServer) << "discovery: probe from" << address.toString()
                          << "not answered:" << errorText(std::current_exception());
    }
}
