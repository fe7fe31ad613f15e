#pragma once

#include "domain/models.h"
#include "domain/receiver_event.h"
#include "receiver/http_connection.h"
#include "receiver/pairing_state.h"
#include "services/local_network/discovery.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class ConnectionGate;
class DeviceIdentity;
class DiscoveryResponder;
class TlsIdentity;
class SecureStorage;
class ByteStream;
class TlsStream;
class HttpConnection;
struct HttpRequest;

using AcceptMirrorOffer = std::function<QCoro::Task<Json>(Json offer)>;
using StopMirror = std::function<QCoro::Task<>()>;

inline constexpr quint16 kApiPort = 45873;

// The television's side of the local protocol: HTTPS API on 45873, discovery
// answers on UDP 45874. Everything that happens is reported on events().
// Pairing state, file receiving and discovery answers are parts of their own;
// this class owns them, holds the transport and routes the requests.
class LocalTvServer : public QObject {
    Q_OBJECT

public:
    // The name the television announces to companions.
    static inline const QString kDeviceName = QStringLiteral("Rudod OZ");

    // JSON request bodies at most: without a token (pairing: a code and a
    // name) and with one (the largest is a mirroring offer). A larger body is
    // answered 500 as soon as its announced length or its bytes pass the bound.
    static constexpr qsizetype kPairBodyLimit = 4 * 1024;
    static constexpr qsizetype kJsonBodyLimit = 1024 * 1024;
    // A mirroring offer: a few media sections with their codecs and
    // candidates come to some kilobytes; the codec filter and the WebRTC
    // stack run on the loop, so a larger one is refused before it is parsed.
    static constexpr qsizetype kMirrorOfferLimit = 64 * 1024;

    LocalTvServer(std::shared_ptr<DeviceIdentity> identity, AcceptMirrorOffer acceptMirrorOffer, StopMirror stopMirror,
                  std::shared_ptr<SecureStorage> storage, QObject *parent = nullptr);
    ~LocalTvServer() override;

    QCoro::Task<> start();
    // The current pairing code; only valid after start().
    const QString &pairCode() const { return m_pairing.pairCode(); }
    QCoro::Task<QString> pairingQrPayload();
    // The television's own LAN address, as the QR codes carry it.
    static QString _localIpv4();
    // Too many wrong codes from all addresses together closed pairing for a
    // while (the right code is refused too); it opens again by itself.
    bool pairingClosed() const;
    // The pairing limits; tests move their clock.
    PairingState &pairingState() { return m_pairing; }

    // Tests bind elsewhere so that several servers can run side by side.
    void setPorts(quint16 apiPort, quint16 discoveryPort);
    quint16 apiPort() const { return m_apiPort; }
    quint16 discoveryPort() const { return m_discoveryPort; }
    TlsIdentity &tlsIdentity() const { return *m_tlsIdentity; }

Q_SIGNALS:
    // Delivered queued: a listener never runs inside the handler that emitted.
    void events(ReceiverEvent event);
    // A new code was drawn without a pairing (the wrong codes of all
    // addresses spent their budget, and pairing closed): whoever shows the
    // code reads it again. A pairing's new code is told by its "paired"
    // event. Delivered queued.
    void pairCodeRenewed();
    // Pairing, closed after too many wrong codes, is open again.
    void pairingReopened();
    // A paired companion began sending the body of the file that will lie
    // at `target`: nothing of it may be opened yet, but what will show it
    // can get ready while the bytes come.
    void fileArriving(QString target);

private:
    friend class LocalTvServerTest;
    friend struct RouterFuzzing;

    // One line of the route table: method and path, matched exactly, whether
    // the request needs a valid bearer token, and its handler.
    enum class Auth { None, Bearer };
    using Handler = QCoro::Task<> (LocalTvServer::*)(HttpConnection *connection, HttpRequest &request);
    struct Route {
        QByteArrayView method;
        QByteArrayView path;
        Auth auth;
        Handler handler;
    };
    static const Route *_findRoute(QByteArrayView method, QByteArrayView path);

    QCoro::Task<> _serve(ByteStream *stream);
    QCoro::Task<> _handleRequest(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _route(HttpConnection *connection, HttpRequest &request);
    static void _json(HttpConnection *connection, int status, const Json &object);
    bool _authorized(const HttpRequest &request) const;
    QCoro::Task<Json> _readJson(HttpConnection *connection, HttpRequest &request, qsizetype limit = kJsonBodyLimit);
    void _watchLoopLag();
    void _emit(ReceiverEvent event);
    void _pairingClosed();

    // The routes
    QCoro::Task<> _device(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _pair(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _status(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _text(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _mirrorOffer(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _mirrorStop(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _remote(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _file(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<> _heldNames(HttpConnection *connection, HttpRequest &request);

    // The description the television gives of itself
    QCoro::Task<Json> _devicePayload(std::optional<QString> host = std::nullopt);
    // The address that faces a peer: of the interface a probe arrived on (the
    // one on the peer's network when it has several), or the one a
    // connection was made to. Loopback and unknown arrivals get _localIpv4().
    static QString _addressFacing(int interfaceIndex, const QHostAddress &peer);
    static QString _addressReached(const QString &localAddress);
    // The address of the interface of the default route, which a phone on
    // the same Wi-Fi reaches; _localIpv4() when there is no such route.
    static QString _defaultRouteIpv4();

    std::shared_ptr<DeviceIdentity> identity;
    std::unique_ptr<TlsIdentity> m_tlsIdentity;
    AcceptMirrorOffer acceptMirrorOffer;
    StopMirror stopMirror;
    PairingState m_pairing;
    QTimer m_reopen;
    ConnectionGate *_server = nullptr;
    DiscoveryResponder *m_discovery = nullptr;
    // The device description as last answered, with what it was made of.
    struct DeviceAnswer {
        QString address;
        QString publicKey;
        QString fingerprint;
        QString id;
        PreparedAnswer answer;
    };
    std::optional<DeviceAnswer> m_deviceAnswer;
    // The pairing QR code's text as last made, with what it was made of: the
    // screen asks for it at every change of its state (each file of a folder).
    struct QrPayload {
        QString address;
        QString publicKey;
        QString fingerprint;
        QString id;
        QString code;
        QString text;
    };
    std::optional<QrPayload> m_qrPayload;
    quint16 m_apiPort = kApiPort;
    quint16 m_discoveryPort = kDiscoveryPort;
};
