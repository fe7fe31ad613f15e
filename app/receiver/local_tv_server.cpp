#include "receiver/local_tv_server.h"

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/file_receiver.h"
#include "receiver/http_connection.h"
#include "receiver/tls_identity.h"
#include "services/local_network/discovery.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QSslServer>
#include <QStringDecoder>
#include <QUdpSocket>

namespace {

// Legitimate JSON bodies are a code and a name, a text, a command or one SDP
// offer (a few KiB, tens with many candidates); anything past this is refused
// before it is held.
constexpr qsizetype kJsonBodyLimit = 1024 * 1024;
constexpr int kHandshakeLimitMs = 10000;
// What is still read of a body that was answered early (a refused upload, an
// oversized JSON body) before the connection is closed.
constexpr qint64 kDrainLimit = 64 * 1024 * 1024;

} // namespace

LocalTvServer::LocalTvServer(std::shared_ptr<DeviceIdentity> identity_, AcceptMirrorOffer acceptMirrorOffer_,
                             StopMirror stopMirror_, std::shared_ptr<SecureStorage> storage, QObject *parent)
    : QObject(parent),
      identity(std::move(identity_)),
      m_tlsIdentity(std::make_unique<TlsIdentity>(std::move(storage))),
      acceptMirrorOffer(std::move(acceptMirrorOffer_)),
      stopMirror(std::move(stopMirror_))
{
    qRegisterMetaType<ReceiverEvent>();
}

LocalTvServer::~LocalTvServer() = default;

const QString &LocalTvServer::pairCode() const
{
    if (!m_pairCode)
        throw AppError::state(QStringLiteral("the server has not started"));
    return *m_pairCode;
}

void LocalTvServer::setPorts(quint16 apiPort, quint16 discoveryPort)
{
    m_apiPort = apiPort;
    m_discoveryPort = discoveryPort;
}

QCoro::Task<> LocalTvServer::start()
{
    if (_server)
        co_return;
    co_await identity->initialize();
    co_await m_tlsIdentity->initialize();

    m_pairCode = _newPairCode();

    auto server = new QSslServer(this);
    server->setSslConfiguration(m_tlsIdentity->createSecurityContext());
    server->setHandshakeTimeout(kHandshakeLimitMs);
    if (!server->listen(QHostAddress::AnyIPv4, m_apiPort)) {
        const QString reason = server->errorString();
        delete server;
        throw AppError::platform(reason);
    }
    _server = server;
    QObject::connect(server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (_server->hasPendingConnections()) {
            auto socket = qobject_cast<QSslSocket *>(_server->nextPendingConnection());
            if (socket)
                _serve(socket); // runs on its own; ends with its connection
        }
    });

    auto discovery = new QUdpSocket(this);
    if (!discovery->bind(QHostAddress::AnyIPv4, m_discoveryPort)) {
        const QString reason = discovery->errorString();
        delete discovery;
        throw AppError::platform(reason);
    }
    _discoverySocket = discovery;
    QObject::connect(discovery, &QUdpSocket::readyRead, this, &LocalTvServer::_handleDiscovery);
}

QCoro::Task<> LocalTvServer::_serve(QSslSocket *socket)
{
    QPointer<LocalTvServer> self(this);
    HttpConnection connection(socket);
    while (self) {
        HttpRequest request;
        const bool received = co_await connection.readRequest(request);
        if (!received)
            break;
        co_await _handleRequest(&connection, request);
        if (!connection.reusable()) {
            co_await connection.drainBody(kDrainLimit);
            break;
        }
    }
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
    // Error texts may carry bytes from the request; they are replaced, never
    // allowed to break the answer.
    const std::string body = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    connection->respond(status, {{"content-type", "application/json; charset=utf-8"}},
                        QByteArray(body.data(), qsizetype(body.size())));
}

bool LocalTvServer::_authorized(const HttpRequest &request) const
{
    const auto header = request.header("authorization");
    if (!header || !header->startsWith("Bearer "))
        return false;
    const QString token = QString::fromUtf8(header->mid(7));
    auto it = _tokens.constFind(token);
    if (it == _tokens.constEnd())
        return false;
    return *it > QDateTime::currentDateTimeUtc();
}

QCoro::Task<Json> LocalTvServer::_readJson(HttpConnection *connection, HttpRequest &)
{
    QByteArray body;
    while (auto piece = co_await connection->readBodyPiece()) {
        if (body.size() + piece->size() > kJsonBodyLimit)
            throw AppError::platform(QStringLiteral("Request body larger than %1 bytes").arg(kJsonBodyLimit));
        body.append(*piece);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body); // decoding happens on conversion
    Q_UNUSED(text);
    if (decoder.hasError())
        throw AppError::format(QStringLiteral("Invalid UTF-8 in request body"));
    Json object = Json::parse(body.constData(), body.constData() + body.size());
    if (!object.is_object())
        throw AppError::format(QStringLiteral("Request body is not a JSON object"));
    co_return object;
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

QCoro::Task<> LocalTvServer::_handleRequest(HttpConnection *connection, HttpRequest &request)
{
    try {
        co_await _route(connection, request);
    } catch (...) {
        const QString message = errorText(std::current_exception());
        // When even the 500 answer cannot be written, the failure stays here.
        if (connection->isOpen() && !connection->responded()) {
            try {
                _json(connection, 500, Json{{"error", "receiver_error"}, {"message", ss(message)}});
            } catch (...) {
            }
        }
    }
}

QCoro::Task<> LocalTvServer::_route(HttpConnection *connection, HttpRequest &request)
{
    const QByteArray &method = request.method;
    const QByteArray &path = request.path;

    if (method == "GET" && path == "/v1/device") {
        _json(connection, 200, co_await _devicePayload());
        co_return;
    }
    if (method == "POST" && path == "/v1/pair") {
        co_await _pair(connection, request);
        co_return;
    }
    if (!_authorized(request)) {
        _json(connection, 401, Json{{"error", "not_paired"}});
        co_return;
    }
    if (method == "GET" && path == "/v1/status") {
        _json(connection, 200, Json::object());
        co_return;
    }
    if (method == "POST" && path == "/v1/text") {
        const Json body = co_await _readJson(connection, request);
        _emit({QStringLiteral("text"), optionalText(body, "value")});
        _json(connection, 200, kOk);
        co_return;
    }
    if (method == "POST" && path == "/v1/mirror/offer") {
        const Json body = co_await _readJson(connection, request);
        const Json answer = co_await acceptMirrorOffer(body);
        _emit({QStringLiteral("mirror"), QStringLiteral("Ekran yansıtılıyor")});
        _json(connection, 200, answer);
        co_return;
    }
    if (method == "POST" && path == "/v1/mirror/stop") {
        co_await stopMirror();
        _emit({QStringLiteral("mirror"), QStringLiteral("Yansıtma durduruldu")});
        _json(connection, 200, kOk);
        co_return;
    }
    if (method == "POST" && path == "/v1/remote") {
        const Json body = co_await _readJson(connection, request);
        _emit({QStringLiteral("remote"), optionalText(body, "command")});
        _json(connection, 200, kOk);
        co_return;
    }
    if ((method != "HEAD" && method != "POST") || path != "/v1/file") {
        _json(connection, 404, Json{{"error", "not_found"}});
        co_return;
    }
    FileReceiver receiver(*this, *connection, request);
    co_await receiver.run();
}

// ---- discovery ----------------------------------------------------------------

void LocalTvServer::_handleDiscovery()
{
    while (_discoverySocket && _discoverySocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _discoverySocket->receiveDatagram();
        if (!datagram.isValid())
            continue;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(datagram.data());
        if (decoder.hasError() || text != QLatin1String(kDiscoveryProbe))
            continue;
        _answerProbe(datagram.senderAddress(), quint16(datagram.senderPort())); // answers on its own
    }
}

QCoro::Task<> LocalTvServer::_answerProbe(QHostAddress address, quint16 port)
{
    QPointer<LocalTvServer> self(this);
    try {
        const Json payload = co_await _devicePayload(_localIpv4());
        if (!self || !_discoverySocket)
            co_return;
        const std::string text = payload.dump();
        _discoverySocket->writeDatagram(text.data(), qint64(text.size()), address, port);
    } catch (...) {
        // Nothing is sent for that probe; the socket keeps listening.
    }
}
