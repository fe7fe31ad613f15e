#pragma once

#include "domain/models.h"
#include "domain/receiver_event.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class DeviceIdentity;
class TlsIdentity;
class SecureStorage;
class QSslServer;
class QSslSocket;
class QUdpSocket;
class HttpConnection;
struct HttpRequest;

using AcceptMirrorOffer = std::function<QCoro::Task<Json>(Json offer)>;
using StopMirror = std::function<QCoro::Task<>()>;

inline constexpr quint16 kApiPort = 45873;

// The television's side of the local protocol: HTTPS API on 45873, discovery
// answers on UDP 45874. Everything that happens is reported on events().
class LocalTvServer : public QObject {
    Q_OBJECT

public:
    static inline const QString name = QStringLiteral("Rudod OZ");

    LocalTvServer(std::shared_ptr<DeviceIdentity> identity, AcceptMirrorOffer acceptMirrorOffer, StopMirror stopMirror,
                  std::shared_ptr<SecureStorage> storage, QObject *parent = nullptr);
    ~LocalTvServer() override;

    QCoro::Task<> start();
    // The current pairing code; only valid after start().
    const QString &pairCode() const;
    QCoro::Task<QString> pairingQrPayload();

    // Tests bind elsewhere so that several servers can run side by side.
    void setPorts(quint16 apiPort, quint16 discoveryPort);
    quint16 apiPort() const { return m_apiPort; }
    quint16 discoveryPort() const { return m_discoveryPort; }
    TlsIdentity &tlsIdentity() const { return *m_tlsIdentity; }

Q_SIGNALS:
    // Delivered queued: a listener never runs inside the handler that emitted.
    void events(ReceiverEvent event);

private:
    friend class LocalTvServerTest;
    friend class PairingExchange;
    friend class FileReceiver;
    friend class PairingTest;

    QCoro::Task<> _serve(QSslSocket *socket);
    QCoro::Task<> _handleRequest(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _route(HttpConnection *connection, HttpRequest &request);
    void _json(HttpConnection *connection, int status, const Json &object);
    bool _authorized(const HttpRequest &request) const;
    QCoro::Task<Json> _readJson(HttpConnection *connection, HttpRequest &request);
    void _emit(ReceiverEvent event);
    void _handleDiscovery();
    QCoro::Task<> _answerProbe(QHostAddress address, quint16 port);

    // Pairing
    QCoro::Task<Json> _devicePayload(std::optional<QString> host = std::nullopt);
    static QString _localIpv4();
    static QString _newPairCode();
    void _recordPairingFailure(const QString &address);
    bool _pairingRateLimited(const QString &address);
    QCoro::Task<> _pair(HttpConnection *connection, HttpRequest &request);

    std::shared_ptr<DeviceIdentity> identity;
    std::unique_ptr<TlsIdentity> m_tlsIdentity;
    AcceptMirrorOffer acceptMirrorOffer;
    StopMirror stopMirror;
    QHash<QString, QDateTime> _tokens;
    QHash<QString, QList<QDateTime>> _pairingFailures;
    QSslServer *_server = nullptr;
    QUdpSocket *_discoverySocket = nullptr;
    std::optional<QString> m_pairCode;
    quint16 m_apiPort = kApiPort;
    quint16 m_discoveryPort = 45874;
};
