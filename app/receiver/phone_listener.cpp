#include "receiver/phone_listener.h"

#include "domain/app_error.h"
#include "domain/heap_tuning.h"
#include "domain/logging.h"
#include "receiver/connection_gate.h"
#include "receiver/file_receiver.h"
#include "receiver/http_connection.h"

#include <QCoroAbstractSocket>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSslSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace {

// What is still read of a body that was answered early, as on the HTTPS
// listener: little, and not for long, from anyone not yet known.
constexpr qint64 kUntrustedDrainLimit = 64 * 1024;
constexpr std::chrono::seconds kUntrustedDrainTime{1};

// What a connection to the upload socket begins with; browsers open a
// WebSocket on a connection of its own, never after another request.
constexpr QByteArrayView kUpgradeStart = "GET /ws?";

// The same connection seen from its TCP socket and from the WebSocket made
// of it.
template <typename Socket>
QString peerOf(const Socket *socket)
{
    return socket->peerAddress().toString() + QLatin1Char('/') + QString::number(socket->peerPort());
}

QByteArray urlBase64(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> fromUrlBase64(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                                                      | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

QString textMember(const Json &header, const char *name)
{
    auto it = header.find(name);
    if (it == header.end() || it->is_null())
        return QString();
    if (!it->is_string())
        throw AppError::format(QStringLiteral("member \"%1\": expected a string").arg(QLatin1String(name)));
    return qs(it->get<std::string>());
}

qint64 numberMember(const Json &header, const char *name)
{
    auto it = header.find(name);
    if (it == header.end() || !it->is_number_unsigned())
        throw AppError::format(QStringLiteral("member \"%1\": expected a whole number").arg(QLatin1String(name)));
    const std::uint64_t value = it->get<std::uint64_t>();
    if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
        throw AppError::format(QStringLiteral("member \"%1\": too large").arg(QLatin1String(name)));
    return qint64(value);
}

// The target under "Received" for a name the page sent as plain text: the
// same cleaning as a companion's percent-encoded header.
QString targetFor(const Json &header)
{
    const QString name = textMember(header, "name");
    return FileReceiver::_receivedFile(QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

// The size a target holds; -1 for anything that cannot be written (a
// folder, a link, a device, a link on the way), by the companions' rule.
qint64 heldBy(const QString &target) { return FileReceiver::heldSize(target).value_or(-1); }

// Keeps a sealed body's bytes counted against the budget while it is held.
class BodyBudget {
public:
    BodyBudget(qsizetype &total, qsizetype bytes) : m_total(total), m_bytes(bytes) { m_total += m_bytes; }
    ~BodyBudget() { m_total -= m_bytes; }
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;

private:
    qsizetype &m_total;
    qsizetype m_bytes;
};

} // namespace

PhoneListener::PhoneListener(QObject *parent) : QObject(parent) { qRegisterMetaType<ReceiverEvent>(); }

PhoneListener::~PhoneListener() = default;

void PhoneListener::start()
{
    if (m_gate)
        return;
    m_keys = phone_seal::newKeyPair();
    _renewSecret();

    // The page's own files are built in; the NaCl script is Debian's.
    for (const char *name : {"index.html", "page.css", "page.js", "seal.js", "seal-worker.js"}) {
        QFile file(QStringLiteral(":/phone_page/") + QLatin1String(name));
        if (file.open(QIODevice::ReadOnly))
            m_assets.insert(QByteArray("/") + name, file.readAll());
    }
    m_assets.insert("/", m_assets.value("/index.html"));
    QFile nacl(kNaclScript);
    if (nacl.open(QIODevice::ReadOnly))
        m_assets.insert("/nacl-fast.min.js", nacl.readAll());
    else
        qCWarning(lcServer) << "the phone page cannot work:" << kNaclScript << nacl.errorString();

    auto gate = new ConnectionGate(this, ConnectionGate::Transport::plain);
    if (!gate->listen(QHostAddress::AnyIPv4, m_port)) {
        const QString reason = gate->errorString();
        delete gate;
        throw AppError::platform(reason);
    }
    m_gate = gate;
    // Its handshakes only: the connections come from the gate, bounded and
    // checked there like every other.
    m_sockets = new QWebSocketServer(QStringLiteral("pirve-tv"), QWebSocketServer::NonSecureMode, this);
    m_sockets->setHandshakeTimeout(HttpConnection::kHeadLimit);
    connect(m_sockets, &QWebSocketServer::newConnection, this, [this] {
        while (m_sockets->hasPendingConnections())
            _adopt(m_sockets->nextPendingConnection());
    });
    connect(gate, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (m_gate->hasPendingConnections()) {
            if (auto socket = qobject_cast<QSslSocket *>(m_gate->nextPendingConnection()))
                _serve(socket); // runs on its own; ends with its connection
        }
    });
}

QString PhoneListener::pageAddress(const QString &host) const
{
    return QStringLiteral("http://%1:%2/#%3.%4")
        .arg(host)
        .arg(m_port)
        .arg(QString::fromLatin1(urlBase64(m_keys.publicKey)), QString::fromLatin1(urlBase64(m_secret)));
}

void PhoneListener::_renewSecret()
{
    m_secret = phone_seal::randomBytes(kSecretBytes);
    m_wrongSecrets = 0;
}

void PhoneListener::_emit(ReceiverEvent event)
{
    // A text is the user's own: only its length is logged.
    const QString type = receiverEventTypeName(event.type);
    if (event.type == ReceiverEventType::text)
        qCDebug(lcServer) << "phone event:" << type << event.message.size() << "characters";
    else
        qCDebug(lcServer) << "phone event:" << type << event.message;
    QMetaObject::invokeMethod(
        this, [this, event = std::move(event)] { Q_EMIT events(event); }, Qt::QueuedConnection);
}

// ---- transport ------------------------------------------------------------------

QCoro::Task<> PhoneListener::_serve(QSslSocket *socket)
{
    QPointer<PhoneListener> self(this);
    QPointer<QSslSocket> guard(socket);
    // Bounded from the first byte: whichever reader takes the connection
    // next sets its own bound.
    socket->setReadBufferSize(kUpgradeReadBuffer);
    const bool upgrade = co_await _asksForUpgrade(socket);
    if (!self || !guard)
        co_return;
    if (upgrade) {
        _upgrade(socket);
        co_return;
    }
    HttpConnection connection(socket);
    while (self) {
        HttpRequest request;
        const bool received = co_await connection.readRequest(request);
        if (!received || !self)
            break;
        if (guard)
            m_gate->setBusy(guard, true);
        co_await _handle(&connection, request);
        if (!self)
            break;
        if (guard)
            m_gate->setBusy(guard, false);
        if (!connection.reusable()) {
            co_await connection.drainBody(kUntrustedDrainLimit, kUntrustedDrainTime);
            break;
        }
    }
}

QCoro::Task<bool> PhoneListener::_asksForUpgrade(QSslSocket *socket)
{
    QPointer<QSslSocket> guard(socket);
    const auto until = std::chrono::steady_clock::now() + HttpConnection::kIdleLimit;
    while (guard && guard->bytesAvailable() < kUpgradeStart.size()
           && guard->peek(kUpgradeStart.size()) == kUpgradeStart.first(guard->bytesAvailable())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (guard->state() != QAbstractSocket::ConnectedState || left.count() <= 0)
            co_return false;
        const bool more = co_await qCoro(guard.data()).waitForReadyRead(left);
        if (!more)
            co_return false; // whoever reads next finds the end
    }
    co_return guard && guard->peek(kUpgradeStart.size()) == kUpgradeStart;
}

void PhoneListener::_upgrade(QSslSocket *socket)
{
    // Until its request has opened, the socket holds no more than a head.
    socket->setReadBufferSize(kUpgradeReadBuffer);
    const QString peer = peerOf(socket);
    m_upgrading.insert(peer, socket);
    // A handshake that fails leaves the socket closed and ours to delete.
    connect(socket, &QAbstractSocket::disconnected, this, [this, peer, guard = QPointer<QSslSocket>(socket)] {
        auto it = m_upgrading.find(peer);
        if (it != m_upgrading.end() && it->data() == guard.data()) {
            m_upgrading.erase(it);
            if (guard)
                guard->deleteLater();
        }
    });
    m_sockets->handleConnection(socket);
}

void PhoneListener::_adopt(QWebSocket *socket)
{
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    const QPointer<QSslSocket> connection = m_upgrading.take(peerOf(socket));
    const auto refuse = [socket](const char *code) {
        qCDebug(lcServer) << "phone upload socket refused:" << code;
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QString::fromLatin1(code));
    };
    if (!connection) {
        refuse("unknown_connection");
        return;
    }
    // The gate counts a connection as held until its socket's destroyed
    // signal. Deleted with the WebSocket made of it, the socket would go
    // without one (the WebSocket cuts its signals first), and the gate would
    // count it, and point to it, for as long as the program runs. So once the
    // WebSocket is over, from a clean stack, the socket goes first (the
    // WebSocket lets go of a socket that is destroyed), then the WebSocket.
    disconnect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QWebSocket::disconnected, this, [this, socket, connection] {
        QTimer::singleShot(0, this, [this, socket = QPointer<QWebSocket>(socket), connection] {
            delete connection.data();
            delete socket.data();
            if (m_uploadSockets == 0)
                heap_tuning::forLargePieces(false);
        });
    });
    // The upgrade is a sealed request of a session like any other, carried
    // in the address (a page cannot give a WebSocket a body or headers).
    const auto request = fromUrlBase64(
        Json(QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("m"), QUrl::FullyEncoded).toStdString()));
    if (!request) {
        refuse("not_sealed");
        return;
    }
    Opened opened;
    QByteArray nonce;
    Json refusal = _openSealed(*request, opened, nonce);
    if (refusal.is_null())
        refusal = _admit(opened);
    if (refusal.is_null() && opened.message.header.value("op", Json()) != "upload")
        refusal = Json{{"error", "bad_message"}};
    if (refusal.is_null() && m_uploadSockets >= kMaxUploadSockets)
        refusal = Json{{"error", "busy"}};
    if (!refusal.is_null()) {
        refuse(refusal["error"].get_ref<const std::string &>().c_str());
        return;
    }
    const QByteArray session = *fromUrlBase64(opened.message.header["s"]);
    if (m_uploadSockets++ == 0)
        heap_tuning::forLargePieces(true);
    connect(socket, &QObject::destroyed, this, [this] { --m_uploadSockets; });
    connection->setReadBufferSize(kUploadReadBuffer);
    m_gate->setBusy(connection, true);
    socket->setMaxAllowedIncomingFrameSize(quint64(phone_seal::kMaxSealed));
    socket->setMaxAllowedIncomingMessageSize(quint64(phone_seal::kMaxSealed));
    // As an idle HTTP connection: closed when nothing arrives for a while.
    auto idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(HttpConnection::kIdleLimit);
    connect(idle, &QTimer::timeout, socket, [socket] {
        qCDebug(lcServer) << "phone upload socket idle; closing it";
        socket->abort();
    });
    idle->start();
    const auto active = [idle] { idle->start(); };
    connect(socket, &QWebSocket::binaryFrameReceived, idle, active);
    connect(socket, &QWebSocket::textMessageReceived, socket, [refuse] { refuse("bad_message"); });
    // A piece is opened and written from the loop, not inside the socket's
    // signal: by then the WebSocket holds no share of its bytes, so it is
    // opened where it lies instead of in a fresh copy (4 MiB of page faults
    // and zeroing a piece). The page has at most kUploadMessagesAhead pieces
    // unanswered; more waiting here is refused, so what the socket can make
    // us hold stays bounded even while the disk falls behind.
    auto state = std::make_shared<UploadState>();
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket, state, phoneKey = opened.phoneKey, session](const QByteArray &message) {
                if (state->refused)
                    return;
                if (++state->waiting > kUploadMessagesAhead) {
                    qCDebug(lcServer) << "phone upload message refused: too_many";
                    state->refused = true;
                    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too_many"));
                    return;
                }
                QMetaObject::invokeMethod(
                    socket,
                    [this, socket, state, phoneKey, session, message]() mutable {
                        --state->waiting;
                        _uploadMessage(socket, *state, phoneKey, session, std::move(message));
                    },
                    Qt::QueuedConnection);
            });
    qCDebug(lcServer) << "phone upload socket open";
    socket->sendBinaryMessage(phone_seal::sealAnswer(opened.sharedKey, Json{{"ok", true}, {"id", opened.id}}));
}

void PhoneListener::_uploadMessage(QWebSocket *socket, UploadState &state, const QByteArray &phoneKey,
                                   const QByteArray &session, QByteArray message)
{
    // Nothing that arrived after a refusal is written, nor anything at all
    // once the socket is closing.
    if (state.refused || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const auto refuse = [socket, &state](const std::string &code) {
        qCDebug(lcServer) << "phone upload message refused:" << code.c_str();
        state.refused = true;
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, qs(code));
    };
    // The socket belongs to the phone and session that opened it.
    if (message.size() < qsizetype(phone_seal::kKeyBytes)
        || !phone_seal::sameBytes(QByteArrayView(message).first(phone_seal::kKeyBytes), phoneKey)) {
        refuse("other_phone");
        return;
    }
    Opened opened;
    QByteArray nonce;
    Json refusal = _openSealed(std::move(message), opened, nonce);
    if (refusal.is_null()) {
        const auto claimed = fromUrlBase64(opened.message.header.value("s", Json()));
        if (!claimed || !phone_seal::sameBytes(*claimed, session))
            refusal = Json{{"error", "unknown_session"}};
    }
    if (refusal.is_null())
        refusal = _admit(opened);
    if (refusal.is_null() && opened.message.header.value("op", Json()) != "file")
        refusal = Json{{"error", "bad_message"}};
    if (!refusal.is_null()) {
        refuse(refusal["error"].get<std::string>());
        return;
    }
    Json answer;
    try {
        answer = _file(opened.message.header, opened.message.data);
    } catch (...) {
        answer = Json{{"error", "receiver_error"}, {"message", ss(errorText(std::current_exception()))}};
    }
    answer["id"] = opened.id;
    socket->sendBinaryMessage(phone_seal::sealAnswer(opened.sharedKey, answer));
}

QCoro::Task<> PhoneListener::_handle(HttpConnection *connection, HttpRequest &request)
{
    try {
        if (request.method == "GET" && m_assets.contains(request.path))
            _asset(connection, request.path);
        else if (request.method == "POST" && request.path == "/api")
            co_await _api(connection, request);
        else
            connection->respondJson(404, Json{{"error", "not_found"}});
    } catch (...) {
        // The text stays here: outside the seal it could tell an eavesdropper
        // what a request held.
        qCDebug(lcServer) << "phone request failed:" << request.method << request.path;
        if (connection->isOpen() && !connection->responded()) {
            try {
                connection->respondJson(500, Json{{"error", "receiver_error"}});
            } catch (...) {
                qCDebug(lcServer) << "and its 500 answer failed too";
            }
        }
    }
}

void PhoneListener::_asset(HttpConnection *connection, const QByteArray &path)
{
    QByteArray type = "text/html; charset=utf-8";
    if (path.endsWith(".css"))
        type = "text/css; charset=utf-8";
    else if (path.endsWith(".js"))
        type = "text/javascript; charset=utf-8";
    // The page runs only its own files and talks only to this listener; it
    // is never framed, cached or named in another site's referrer.
    connection->respond(200,
                        {{"content-type", type},
                         {"cache-control", "no-store"},
                         {"x-content-type-options", "nosniff"},
                         {"referrer-policy", "no-referrer"},
                         {"content-security-policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                          "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}},
                        m_assets.value(path));
}

// ---- the sealed route -----------------------------------------------------------

QCoro::Task<> PhoneListener::_api(HttpConnection *connection, HttpRequest &request)
{
    using namespace phone_seal;
    if (!request.contentLength) {
        connection->respondJson(411, Json{{"error", "length_required"}});
        co_return;
    }
    const quint64 length = *request.contentLength;
    if (length < quint64(kMinSealed) || length > quint64(kMaxSealed)) {
        connection->respondJson(413, Json{{"error", "bad_size"}});
        co_return;
    }
    // The phone's key comes first: a phone nobody paired may only pair, and
    // a pairing is small.
    QByteArray body;
    while (body.size() < qsizetype(kKeyBytes)) {
        auto piece = co_await connection->readBodyPiece();
        if (!piece)
            break;
        body.append(*piece);
    }
    if (body.size() < qsizetype(kKeyBytes)) {
        connection->respondJson(400, Json{{"error", "truncated"}});
        co_return;
    }
    const QByteArray phoneKey = body.first(kKeyBytes);
    const bool known = m_phones.contains(phoneKey);
    if (!known && length > quint64(kPairBodyLimit)) {
        connection->respondJson(401, Json{{"error", "unknown_phone"}});
        co_return;
    }
    if (m_bodyBytes + qsizetype(length) > kBodyBudget) {
        connection->respondJson(503, Json{{"error", "busy"}});
        co_return;
    }
    BodyBudget budget(m_bodyBytes, qsizetype(length));
    body.reserve(qsizetype(length));
    while (auto piece = co_await connection->readBodyPiece()) {
        if (body.size() + piece->size() > qsizetype(length))
            throw AppError::platform(QStringLiteral("body longer than announced"));
        body.append(*piece);
    }
    Opened opened;
    QByteArray nonce;
    if (Json refusal = _openSealed(std::move(body), opened, nonce); !refusal.is_null()) {
        const int status = refusal["refused"].get<int>();
        refusal.erase("refused");
        connection->respondJson(status, refusal);
        co_return;
    }
    Json answer;
    try {
        answer = co_await _dispatch(opened, nonce);
    } catch (...) {
        // Inside the seal the page may read why, as a companion does.
        answer = Json{{"error", "receiver_error"}, {"message", ss(errorText(std::current_exception()))}};
    }
    if (answer.contains("refused")) {
        // Refusals of the seal itself are plain: the page may hold no key
        // that the television knows.
        const int status = answer["refused"].get<int>();
        answer.erase("refused");
        connection->respondJson(status, answer);
        co_return;
    }
    answer["id"] = opened.id;
    const QByteArray sealedAnswer = sealAnswer(opened.sharedKey, answer);
    connection->respond(200, {{"content-type", "application/octet-stream"}, {"cache-control", "no-store"}},
                        sealedAnswer);
}

Json PhoneListener::_openSealed(QByteArray body, Opened &opened, QByteArray &nonce)
{
    using namespace phone_seal;
    const std::optional<SealedRequest> sealed = splitRequest(body);
    if (!sealed)
        return Json{{"refused", 400}, {"error", "truncated"}};
    nonce = sealed->nonce;
    const QByteArray phoneKey = sealed->phoneKey;
    // The phone may have been forgotten while its body arrived.
    Phone *phone = nullptr;
    if (auto it = m_phones.find(phoneKey); it != m_phones.end())
        phone = &*it;
    QByteArray key = phone ? phone->key : sharedKey(phoneKey, m_keys.secretKey);
    body.remove(0, qsizetype(kKeyBytes + kNonceBytes)); // the box, opened where it lies
    if (key.isEmpty() || !openInPlace(body, nonce, key))
        return Json{{"refused", 401}, {"error", "not_sealed"}};
    std::optional<Message> message = parseMessage(std::move(body));
    if (!message)
        return Json{{"refused", 400}, {"error", "bad_message"}};
    opened = Opened{phone, phoneKey, key, std::move(*message), Json()};
    if (auto id = opened.message.header.find("id"); id != opened.message.header.end() && id->is_string())
        opened.id = *id;
    return Json();
}

Json PhoneListener::_admit(Opened &opened)
{
    if (!opened.phone)
        return Json{{"refused", 401}, {"error", "unknown_phone"}};
    // Everything but pairing and hello belongs to a session and carries a
    // number it never used before: a recorded request played again is refused.
    const Json &header = opened.message.header;
    const auto session = fromUrlBase64(header.value("s", Json()));
    auto sessionIt = std::find_if(opened.phone->sessions.begin(), opened.phone->sessions.end(),
                                  [&](const Session &s) { return session && phone_seal::sameBytes(s.id, *session); });
    if (sessionIt == opened.phone->sessions.end())
        return Json{{"refused", 401}, {"error", "unknown_session"}};
    auto number = header.find("n");
    if (number == header.end() || !number->is_number_unsigned()
        || !sessionIt->window.accept(number->get<std::uint64_t>()))
        return Json{{"refused", 409}, {"error", "replayed"}};
    return Json();
}

QCoro::Task<Json> PhoneListener::_dispatch(Opened &opened, const QByteArray &nonce)
{
    const Json &header = opened.message.header;
    const QString op = textMember(header, "op");
    if (op == QLatin1String("pair"))
        co_return _pair(opened);
    if (!opened.phone)
        co_return Json{{"refused", 401}, {"error", "unknown_phone"}};
    if (op == QLatin1String("hello"))
        co_return _hello(opened, nonce);

    if (Json refusal = _admit(opened); !refusal.is_null())
        co_return refusal;

    if (op == QLatin1String("text")) {
        _emit({ReceiverEventType::text, textMember(header, "value")});
        co_return Json{{"ok", true}};
    }
    if (op == QLatin1String("remote")) {
        _emit({ReceiverEventType::remote, textMember(header, "command")});
        co_return Json{{"ok", true}};
    }
    if (op == QLatin1String("head")) {
        Json answer = co_await _head(header);
        co_return answer;
    }
    if (op == QLatin1String("check")) {
        Json answer = co_await _check(header);
        co_return answer;
    }
    if (op == QLatin1String("file"))
        co_return _file(header, opened.message.data);
    co_return Json{{"error", "not_found"}};
}

Json PhoneListener::_pair(Opened &opened)
{
    const auto secret = fromUrlBase64(opened.message.header.value("secret", Json()));
    if (!secret || !phone_seal::sameBytes(*secret, m_secret)) {
        if (++m_wrongSecrets >= kWrongSecretLimit) {
            _renewSecret();
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT pageAddressRenewed(); }, Qt::QueuedConnection);
        }
        return Json{{"refused", 401}, {"error", "secret_invalid"}};
    }
    // One phone per secret: the code on screen is spent.
    _renewSecret();
    QString name = textMember(opened.message.header, "name").trimmed().left(60);
    if (name.isEmpty())
        name = QStringLiteral("Yeni cihaz");
    if (m_phones.size() >= kMaxPhones && !m_phones.contains(opened.phoneKey)) {
        auto oldest = std::min_element(m_phones.begin(), m_phones.end(),
                                       [](const Phone &a, const Phone &b) { return a.pairedAt < b.pairedAt; });
        m_phones.erase(oldest);
    }
    Phone &phone = m_phones[opened.phoneKey];
    phone = Phone{opened.sharedKey, name, {}, {}, ++m_pairings};
    Session &session = _newSession(phone);
    _emit({ReceiverEventType::paired, name});
    return Json{{"ok", true}, {"session", urlBase64(session.id).toStdString()}};
}

Json PhoneListener::_hello(Opened &opened, const QByteArray &nonce)
{
    // A hello played again would only open a session nobody can use, but it
    // is refused all the same.
    auto &seen = opened.phone->helloNonces;
    if (std::find(seen.begin(), seen.end(), nonce) != seen.end())
        return Json{{"refused", 409}, {"error", "replayed"}};
    seen.push_back(nonce);
    if (seen.size() > std::size_t(kHelloMemory))
        seen.pop_front();
    Session &session = _newSession(*opened.phone);
    return Json{{"ok", true}, {"session", urlBase64(session.id).toStdString()}};
}

PhoneListener::Session &PhoneListener::_newSession(Phone &phone)
{
    phone.sessions.push_back(Session{phone_seal::randomBytes(16), {}});
    if (phone.sessions.size() > std::size_t(kSessionsPerPhone))
        phone.sessions.pop_front();
    return phone.sessions.back();
}

// ---- files ------------------------------------------------------------------------

QCoro::Task<Json> PhoneListener::_head(const Json &header)
{
    const QString target = targetFor(header);
    const qint64 held = heldBy(target);
    co_return Json{{"held", std::max<qint64>(held, 0)}, {"writable", held >= 0}};
}

QCoro::Task<Json> PhoneListener::_check(const Json &header)
{
    const QString target = targetFor(header);
    const qint64 held = numberMember(header, "held");
    const auto digest = fromUrlBase64(header.value("digest", Json()));
    if (!digest)
        throw AppError::format(QStringLiteral("member \"digest\": expected URL-safe base64"));
    if (heldBy(target) != held || held <= 0)
        co_return Json{{"same", false}, {"held", std::max<qint64>(heldBy(target), 0)}};
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError::platform(file.errorString());
    QByteArray digests;
    qint64 left = held;
    while (left > 0) {
        const QByteArray block = file.read(std::min<qint64>(left, phone_seal::kMaxData));
        if (block.isEmpty())
            throw AppError::platform(file.errorString());
        digests.append(phone_seal::sha512(block));
        left -= block.size();
        // A big prefix takes a while: the loop serves others between blocks.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    const bool same = phone_seal::sameBytes(phone_seal::sha512(digests), *digest) && heldBy(target) == held;
    co_return Json{{"same", same}, {"held", held}};
}

Json PhoneListener::_file(const Json &header, const QByteArray &data)
{
    const QString target = targetFor(header);
    const qint64 offset = numberMember(header, "offset");
    const qint64 total = numberMember(header, "total");
    const qint64 held = heldBy(target);
    Q_EMIT fileArriving(target);
    if (held < 0)
        throw AppError::platform(QStringLiteral("%1 is not a regular file").arg(QFileInfo(target).fileName()));
    if ((offset != held && offset != 0) || offset + data.size() > total)
        return Json{{"error", "offset_mismatch"}, {"expectedOffset", held}};
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppError::platform(QStringLiteral("Cannot create the folder of %1").arg(QFileInfo(target).fileName()));
    // A file the disk cannot take is refused at its first piece rather than
    // failing half-way.
    // Asked for every piece, as each may be the first after a pause: by
    // statvfs, since QStorageInfo reads the whole mount table each time.
    if (offset == 0 || offset == held) {
        const qint64 needed = total - offset - (offset == 0 ? std::max<qint64>(held, 0) : 0);
        if (const std::optional<qint64> free = FileReceiver::freeSpaceFor(target); free && needed > *free)
            throw AppError::platform(QStringLiteral("Not enough free space for %1: %2 bytes needed, %3 free")
                                         .arg(QFileInfo(target).fileName())
                                         .arg(needed)
                                         .arg(*free));
    }
    // Nothing waits between the size check above and the write: no other
    // request of ours can append in between.
    QFile file(target);
    const auto mode = offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered
                                  : QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    if (!file.open(mode))
        throw AppError::platform(file.errorString());
    if (file.write(data) != data.size())
        throw AppError::platform(file.errorString());
    file.close();
    const qint64 bytes = offset + data.size();
    // Reported once the last byte is there, never before.
    const bool done = bytes == total;
    if (done)
        _emit({ReceiverEventType::file, QFileInfo(target).fileName(), target});
    return Json{{"ok", true}, {"bytes", bytes}, {"done", done}, {"name", ss(QFileInfo(target).fileName())}};
}
