#include "receiver/local_tv_server.h"

#include "domain/app_error.h"
#include "domain/held_names.h"
#include "domain/logging.h"
#include "domain/wire_text.h"
#include "receiver/address_watch.h"
#include "receiver/connection_gate.h"
#include "receiver/device_identity.h"
#include "receiver/discovery_responder.h"
#include "receiver/file_receiver.h"
#include "receiver/http_connection.h"
#include "receiver/tls_identity.h"
#include "receiver/tls_stream.h"
#include "services/local_network/network_links.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QPointer>

#include <array>

LocalTvServer::LocalTvServer(std::shared_ptr<DeviceIdentity> identity_, AcceptMirrorOffer acceptMirrorOffer_,
                             StopMirror stopMirror_, std::shared_ptr<SecureStorage> storage, QObject *parent)
    : QObject(parent),
      identity(std::move(identity_)),
      m_tlsIdentity(std::make_unique<TlsIdentity>(std::move(storage))),
      acceptMirrorOffer(std::move(acceptMirrorOffer_)),
      stopMirror(std::move(stopMirror_))
{
    qRegisterMetaType<ReceiverEvent>();
    m_reopen.setSingleShot(true);
    connect(&m_reopen, &QTimer::timeout, this, [this] {
        // A timer may wake a little early for the monotonic clock.
        if (const auto until = m_pairing.reopensAt()) {
            m_reopen.start(std::chrono::ceil<std::chrono::milliseconds>(*until - m_pairing.now())
                           + std::chrono::milliseconds(1));
            return;
        }
        Q_EMIT pairingReopened();
    });
}

LocalTvServer::~LocalTvServer() = default;

void LocalTvServer::setPorts(quint16 apiPort, quint16 discoveryPort)
{
    m_apiPort = apiPort;
    m_discoveryPort = discoveryPort;
}

// ---- transport ------------------------------------------------------------------

namespace {

// A TLS handshake that has not finished after this long is dropped.
constexpr int kHandshakeLimitMs = 10000;

} // namespace

QCoro::Task<> LocalTvServer::start()
{
    if (_server)
        co_return;
    co_await identity->initialize();
    co_await m_tlsIdentity->initialize();

    m_pairing.drawCode();

    // Built here, so that an identity that cannot serve fails the start.
    m_tlsIdentity->serverContext();
    auto server = new ConnectionGate(this);
    server->setTlsContext([this] { return m_tlsIdentity->serverContext(); });
    server->setHandshakeTimeout(kHandshakeLimitMs);
    if (!server->listen(QHostAddress::AnyIPv4, m_apiPort)) {
        const QString reason = server->errorString();
        delete server;
        throw AppError::platform(reason);
    }
    _server = server;
    _watchLoopLag();
    QObject::connect(server, &ConnectionGate::encryptedConnection, this, [this](TlsStream *stream) {
        _serve(stream); // runs on its own; ends with its connection
    });

    auto discovery = new DiscoveryResponder(
        [this](int interfaceIndex, QHostAddress sender) {
            return _devicePayload(_addressFacing(interfaceIndex, sender));
        },
        this);
    try {
        discovery->bind(m_discoveryPort);
    } catch (...) {
        delete discovery;
        // A start that fails serves nothing: no request is taken by a
        // receiver whose start-up was reported as failed.
        _server->close();
        delete _server;
        _server = nullptr;
        throw;
    }
    m_discovery = discovery;
}

namespace {

// What is still read of a body that was answered early (a refused upload, an
// oversized JSON body) before the connection is closed, so that the client
// can read the answer: much for a paired companion, little for anyone else.
constexpr qint64 kDrainLimit = 64 * 1024 * 1024;
constexpr qint64 kUntrustedDrainLimit = 64 * 1024;
constexpr std::chrono::seconds kUntrustedDrainTime{1};

} // namespace

QCoro::Task<> LocalTvServer::_serve(ByteStream *stream)
{
    QPointer<LocalTvServer> self(this);
    QPointer<ByteStream> guard(stream);
    HttpConnection connection(stream);
    while (self) {
        HttpRequest request;
        const bool received = co_await connection.readRequest(request);
        if (!received || !self)
            break;
        // A connection handling a request is never closed to make room; of
        // those without a token only a few are handled at once, so that they
        // cannot take every place from the companions.
        bool crowded = false;
        if (guard) {
            if (_authorized(request))
                _server->setBusy(guard, true);
            else
                crowded = !_server->admitUnauthenticated(guard);
        }
        // A pairing is the one such request that waits for its peer (its
        // body); over the bound it is turned away as a locked-out address is,
        // which companions already word. Any other is answered at once.
        if (crowded && request.method == "POST" && request.path == "/v1/pair") {
            if (connection.isOpen())
                _json(&connection, 429, Json{{"error", "pairing_rate_limited"}});
        } else {
            co_await _handleRequest(&connection, request);
        }
        if (!self)
            break;
        if (guard)
            _server->setBusy(guard, false);
        if (!connection.reusable()) {
            if (connection.trusted())
                co_await connection.drainBody(kDrainLimit);
            else
                co_await connection.drainBody(kUntrustedDrainLimit, kUntrustedDrainTime);
            break;
        }
    }
}

void LocalTvServer::_watchLoopLag()
{
    // Every answer waits for the loop: when the server's debug output is on,
    // a loop held up for longer than a request should take is reported.
    if (!lcServer().isDebugEnabled())
        return;
    constexpr int kTickMs = 20;
    constexpr qint64 kReportMs = 50;
    auto tick = new QTimer(this);
    tick->setTimerType(Qt::PreciseTimer);
    auto last = std::make_shared<QElapsedTimer>();
    last->start();
    connect(tick, &QTimer::timeout, this, [last] {
        const qint64 lag = last->restart() - kTickMs;
        if (lag > kReportMs)
            qCDebug(lcServer) << "the loop was held up for" << lag << "ms";
    });
    tick->start(kTickMs);
}

void LocalTvServer::_emit(ReceiverEvent event)
{
    // Queued, so that listeners never run inside the handler that emitted,
    // and in emission order.
    QMetaObject::invokeMethod(
        this, [this, event = std::move(event)] { Q_EMIT events(event); }, Qt::QueuedConnection);
}

void LocalTvServer::_json(HttpConnection *connection, int status, const Json &object)
{
    connection->respondJson(status, object);
}

bool LocalTvServer::_authorized(const HttpRequest &request) const
{
    const auto header = request.header("authorization");
    if (!header || !header->startsWith("Bearer "))
        return false;
    return m_pairing.tokenValid(QString::fromUtf8(header->mid(7)));
}

QCoro::Task<Json> LocalTvServer::_readJson(HttpConnection *connection, HttpRequest &request, qsizetype limit)
{
    const QString tooLarge = QStringLiteral("Request body larger than %1 bytes").arg(limit);
    // Refused on its announced length before a byte of it is read.
    if (request.contentLength && *request.contentLength > quint64(limit))
        throw AppError::platform(tooLarge);
    QByteArray body;
    while (auto piece = co_await connection->readBodyPiece()) {
        if (body.size() + piece->size() > limit)
            throw AppError::platform(tooLarge);
        body.append(*piece);
    }
    if (!decodeUtf8Strict(body))
        throw AppError::format(QStringLiteral("Invalid UTF-8 in request body"));
    Json object = Json::parse(body.constData(), body.constData() + body.size());
    if (!object.is_object())
        throw AppError::format(QStringLiteral("Request body is not a JSON object"));
    co_return object;
}

// ---- router -----------------------------------------------------------------------

QCoro::Task<> LocalTvServer::_handleRequest(HttpConnection *connection, HttpRequest &request)
{
    try {
        co_await _route(connection, request);
    } catch (...) {
        const QString message = errorText(std::current_exception());
        // When even the 500 answer cannot be written, the failure stays here.
        // (Its text is not logged: it may quote the request's body.)
        if (connection->isOpen() && !connection->responded()) {
            try {
                _json(connection, 500, Json{{"error", "receiver_error"}, {"message", ss(message)}});
            } catch (...) {
                qCDebug(lcServer) << "failed" << request.method << request.path << "and the 500 answer failed too";
            }
        } else {
            qCDebug(lcServer) << "failed" << request.method << request.path
                              << "after its answer began or its connection ended; nothing more is sent";
        }
    }
}

const LocalTvServer::Route *LocalTvServer::_findRoute(QByteArrayView method, QByteArrayView path)
{
    // Matched exactly on method and path. A request that matches no line is
    // answered 401 without a valid token, else 404.
    static const std::array<Route, 10> routes{{
        {"GET", "/v1/device", Auth::None, &LocalTvServer::_device},
        {"POST", "/v1/pair", Auth::None, &LocalTvServer::_pair},
        {"GET", "/v1/status", Auth::Bearer, &LocalTvServer::_status},
        {"POST", "/v1/text", Auth::Bearer, &LocalTvServer::_text},
        {"POST", "/v1/mirror/offer", Auth::Bearer, &LocalTvServer::_mirrorOffer},
        {"POST", "/v1/mirror/stop", Auth::Bearer, &LocalTvServer::_mirrorStop},
        {"POST", "/v1/remote", Auth::Bearer, &LocalTvServer::_remote},
        {"HEAD", "/v1/file", Auth::Bearer, &LocalTvServer::_file},
        {"POST", "/v1/file", Auth::Bearer, &LocalTvServer::_file},
        {"POST", kHeldNamesPath, Auth::Bearer, &LocalTvServer::_heldNames},
    }};
    for (const Route &route : routes) {
        if (route.method == method && route.path == path)
            return &route;
    }
    return nullptr;
}

QCoro::Task<> LocalTvServer::_route(HttpConnection *connection, HttpRequest &request)
{
    const Route *route = _findRoute(request.method, request.path);
    // The token is checked before the route is known to exist, so unknown
    // routes tell nothing to a client without one.
    if (!route || route->auth == Auth::Bearer) {
        if (!_authorized(request)) {
            _json(connection, 401, Json{{"error", "not_paired"}});
            co_return;
        }
        connection->trust();
    }
    if (!route) {
        _json(connection, 404, Json{{"error", "not_found"}});
        co_return;
    }
    co_await (this->*route->handler)(connection, request);
}

namespace {

// "value"/"command": a string, or absent/null for the empty text; anything
// else fails the request.
QString optionalText(const Json &object, const char *name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return QString();
    if (!it->is_string())
        throw AppError::format(QStringLiteral("member \"%1\": expected a string, got %2")
                                   .arg(QLatin1String(name), QLatin1String(it->type_name())));
    return qs(it->get<std::string>());
}

const Json kOk = Json{{"ok", true}};

} // namespace

QCoro::Task<> LocalTvServer::_device(HttpConnection *connection, HttpRequest &)
{
    // The same bytes until the address or an identity changes: rendered
    // once, not built and serialized for every request.
    const QString address = _localIpv4();
    const QString publicKey = co_await identity->publicKey();
    const QString fingerprint = m_tlsIdentity->fingerprint();
    const QString id = identity->id().value_or(QString());
    if (!m_deviceAnswer || m_deviceAnswer->address != address || m_deviceAnswer->publicKey != publicKey
        || m_deviceAnswer->fingerprint != fingerprint || m_deviceAnswer->id != id) {
        const Json device = co_await _devicePayload(address);
        m_deviceAnswer = DeviceAnswer{address, publicKey, fingerprint, id, HttpConnection::prepareJson(200, device)};
    }
    connection->respond(m_deviceAnswer->answer);
}

QCoro::Task<> LocalTvServer::_pair(HttpConnection *connection, HttpRequest &request)
{
    const QString address = request.peerAddress.isEmpty() ? QStringLiteral("unknown") : request.peerAddress;
    // Counted before the body is awaited: a peer sending many heads at once
    // gets only as many judged as the limits leave. The body is then not read.
    std::optional<PairingState::Pending> pending = m_pairing.begin(address);
    if (!pending) {
        _json(connection, 429, Json{{"error", "pairing_rate_limited"}});
        co_return;
    }

    const Json body = co_await _readJson(connection, request, kPairBodyLimit);
    std::optional<QString> code;
    if (auto member = body.find("code"); member != body.end() && member->is_string())
        code = qs(member->get<std::string>());
    const PairingState::Outcome outcome = m_pairing.attempt(address, code);
    switch (outcome.verdict) {
    case PairingState::Verdict::Locked:
        _json(connection, 429, Json{{"error", "pairing_rate_limited"}});
        co_return;
    case PairingState::Verdict::Wrong:
        if (outcome.closedPairing)
            _pairingClosed();
        _json(connection, 401, Json{{"error", "pair_code_invalid"}});
        co_return;
    case PairingState::Verdict::Accepted:
        break;
    }
    const QString &token = outcome.token;

    QString clientName = QStringLiteral("Yeni cihaz");
    if (auto member = body.find("clientName"); member != body.end() && !member->is_null()) {
        if (!member->is_string())
            throw AppError::format(QStringLiteral("member \"clientName\": expected a string, got %1")
                                       .arg(QLatin1String(member->type_name())));
        clientName = qs(member->get<std::string>());
    }
    _emit({ReceiverEventType::paired, clientName});

    // The address this companion reached us at, which it can reach again;
    // the first one listed may be on a network it is not on.
    const Json device = co_await _devicePayload(_addressReached(request.localAddress));
    _json(connection, 200, Json{{"token", ss(token)}, {"device", device}});
}

void LocalTvServer::_pairingClosed()
{
    // The code was drawn anew and the screen says pairing is closed: both
    // are shown when the owner of the screen is told.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT pairCodeRenewed(); }, Qt::QueuedConnection);
    // It opens again by itself; the screen is told then too.
    if (const auto until = m_pairing.reopensAt()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*until - m_pairing.now());
        m_reopen.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
    }
}

bool LocalTvServer::pairingClosed() const { return m_pairing.closed(); }

QCoro::Task<> LocalTvServer::_status(HttpConnection *connection, HttpRequest &)
{
    static const PreparedAnswer answer = HttpConnection::prepareJson(200, Json::object());
    connection->respond(answer);
    co_return;
}

QCoro::Task<> LocalTvServer::_text(HttpConnection *connection, HttpRequest &request)
{
    const Json body = co_await _readJson(connection, request);
    _emit({ReceiverEventType::text, optionalText(body, "value")});
    _json(connection, 200, kOk);
}

QCoro::Task<> LocalTvServer::_mirrorOffer(HttpConnection *connection, HttpRequest &request)
{
    const Json body = co_await _readJson(connection, request, kMirrorOfferLimit);
    const Json answer = co_await acceptMirrorOffer(body);
    _emit({ReceiverEventType::mirror, QStringLiteral("Ekran yansıtılıyor")});
    _json(connection, 200, answer);
}

QCoro::Task<> LocalTvServer::_mirrorStop(HttpConnection *connection, HttpRequest &)
{
    co_await stopMirror();
    _emit({ReceiverEventType::mirror, QStringLiteral("Yansıtma durduruldu")});
    _json(connection, 200, kOk);
}

QCoro::Task<> LocalTvServer::_remote(HttpConnection *connection, HttpRequest &request)
{
    const Json body = co_await _readJson(connection, request);
    _emit({ReceiverEventType::remote, optionalText(body, "command")});
    _json(connection, 200, kOk);
}

QCoro::Task<> LocalTvServer::_file(HttpConnection *connection, HttpRequest &request)
{
    if (request.method == "POST") {
        const auto name = request.header("x-file-name");
        Q_EMIT fileArriving(
            FileReceiver::_receivedFile(name ? QString::fromLatin1(*name) : QStringLiteral("received-file")));
    }
    FileReceiver receiver(*connection, request, [this](ReceiverEvent event) { _emit(std::move(event)); });
    co_await receiver.run();
}

QCoro::Task<> LocalTvServer::_heldNames(HttpConnection *connection, HttpRequest &request)
{
    const Json body = co_await _readJson(connection, request, kHeldNamesBodyLimit);
    const auto names = body.find("names");
    if (names == body.end() || !names->is_array() || names->size() > std::size_t(kHeldNamesMax))
        throw AppError::format(
            QStringLiteral("member \"names\": expected an array of at most %1 strings").arg(kHeldNamesMax));
    std::vector<QByteArray> encoded;
    encoded.reserve(names->size());
    for (const Json &name : *names) {
        if (!name.is_string())
            throw AppError::format(
                QStringLiteral("member \"names\": expected strings, got %1").arg(QLatin1String(name.type_name())));
        encoded.push_back(QByteArray::fromStdString(name.get<std::string>()));
    }
    _json(connection, 200, Json{{"held", FileReceiver::heldUnder(encoded)}});
}

// ---- the device description -------------------------------------------------------

QString LocalTvServer::_localIpv4()
{
    // Every device description carries it; listing the interfaces costs a
    // netlink round trip, so the answer is kept until an address changes.
    return addressDependent([] {
        const auto interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &interface : interfaces) {
            for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
                const QHostAddress ip = entry.ip();
                if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback())
                    continue;
                const QString text = ip.toString();
                if (text.startsWith(QLatin1String("169.254.")))
                    continue;
                return text;
            }
        }
        return QStringLiteral("127.0.0.1");
    });
}

namespace {

bool announceable(const QHostAddress &ip)
{
    return ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback()
           && !ip.toString().startsWith(QLatin1String("169.254."));
}

} // namespace

QString LocalTvServer::_addressFacing(int interfaceIndex, const QHostAddress &peer)
{
    if (interfaceIndex <= 0)
        return _localIpv4();
    const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(interfaceIndex);
    bool isV4 = false;
    const QHostAddress peerV4(peer.toIPv4Address(&isV4));
    std::optional<QHostAddress> first;
    for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
        const QHostAddress ip = entry.ip();
        if (!announceable(ip))
            continue;
        if (isV4 && entry.prefixLength() >= 0 && peerV4.isInSubnet(ip, entry.prefixLength()))
            return ip.toString();
        if (!first)
            first = ip;
    }
    return first ? first->toString() : _localIpv4();
}

QString LocalTvServer::_addressReached(const QString &localAddress)
{
    const QHostAddress ip(localAddress);
    return announceable(ip) ? ip.toString() : _localIpv4();
}

QString LocalTvServer::_defaultRouteIpv4()
{
    // The screen asks at every change of its state (each received file of a
    // folder): the route table and a netlink query, kept until they change.
    return addressDependent("default-route", [] {
        const std::optional<QString> name = defaultRouteInterface();
        if (!name)
            return _localIpv4();
        const QNetworkInterface interface = QNetworkInterface::interfaceFromName(*name);
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (announceable(entry.ip()))
                return entry.ip().toString();
        }
        return _localIpv4();
    });
}

QCoro::Task<Json> LocalTvServer::_devicePayload(std::optional<QString> host)
{
    const QString address = host ? *host : _localIpv4();
    const QString publicKey = co_await identity->publicKey();
    co_return Json{{"id", ss(identity->id().value_or(QString()))},
                   {"name", ss(kDeviceName)},
                   {"host", ss(address)},
                   {"port", int(kApiPort)},
                   {"publicKey", ss(publicKey)},
                   {"tlsFingerprint", ss(m_tlsIdentity->fingerprint())}};
}

QCoro::Task<QString> LocalTvServer::pairingQrPayload()
{
    const QString address = _defaultRouteIpv4();
    const QString publicKey = co_await identity->publicKey();
    const QString fingerprint = m_tlsIdentity->fingerprint();
    const QString id = identity->id().value_or(QString());
    const QString code = pairCode();
    if (!m_qrPayload || m_qrPayload->address != address || m_qrPayload->publicKey != publicKey
        || m_qrPayload->fingerprint != fingerprint || m_qrPayload->id != id || m_qrPayload->code != code) {
        const Json device = co_await _devicePayload(address);
        const Json payload = Json{{"v", 1}, {"device", device}, {"code", ss(code)}};
        m_qrPayload = QrPayload{address, publicKey, fingerprint, id, code, qs(payload.dump())};
    }
    // A copy: the promise would move out of a member handed to it.
    QString text = m_qrPayload->text;
    co_return text;
}
