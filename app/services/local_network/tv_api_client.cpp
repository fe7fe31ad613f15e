#include "services/local_network/tv_api_client.h"

#include "domain/app_error.h"
#include "domain/file_digest.h"
#include "domain/file_tail.h"
#include "domain/file_time.h"
#include "domain/held_names.h"
#include "domain/logging.h"
#include "domain/wire_text.h"
#include "services/local_network/pinned_upload.h"
#include "services/local_network/pinning.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace {

// The request carries the key of its pin-table entry, so the certificate
// check reads exactly the entry that `_allow` wrote for it.
constexpr auto kPinKeyAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
// A first contact by address: no pin yet; the certificate presented is kept
// on the reply (kPresentedProperty) for the answer to be checked against.
constexpr auto kFirstContactAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 2);
constexpr char kPresentedProperty[] = "pirvePresentedCertificate";

bool firstContact(QNetworkReply *reply) { return reply->request().attribute(kFirstContactAttribute).toBool(); }

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Aborts a reply when its time limit passes first, and remembers that it did,
// so the failure reads as a time-out rather than as a cancellation.
class Deadline {
public:
    explicit Deadline(QNetworkReply *reply)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, reply, [this, reply] {
            m_expired = true;
            reply->abort();
        });
    }
    void start(std::chrono::milliseconds limit) { m_timer.start(limit); }
    bool expired() const { return m_expired; }

private:
    QTimer m_timer;
    bool m_expired = false;
};

std::optional<int> httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// The answer's status when the television gave one; a time-out or a transport
// failure (TLS, socket, a broken answer) is raised in the platform's words.
int answeredStatus(QNetworkReply *reply, const Deadline &deadline)
{
    if (deadline.expired())
        throw AppError::platform(TvApiClient::timeoutText());
    const std::optional<int> status = httpStatus(reply);
    if (status && *status != 200)
        return *status;
    if (reply->error() != QNetworkReply::NoError || !status)
        throw AppError::platform(reply->errorString());
    return *status;
}

// The body as UTF-8, decoded from the character set the content type names.
QByteArray bodyUtf8(const QByteArray &body, const QByteArray &contentType)
{
    for (const QByteArray &parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        const QByteArray charset = trimmed.mid(8).trimmed().replace('"', "");
        const QByteArray lower = charset.toLower();
        if (lower == "utf-8" || lower == "utf8")
            return body;
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return QString(decoder.decode(body)).toUtf8();
    }
    return body;
}

QByteArray bodyUtf8(QNetworkReply *reply) { return bodyUtf8(reply->readAll(), reply->rawHeader("content-type")); }

Json parseJson(const QByteArray &utf8)
{
    try {
        return Json::parse(utf8.constData(), utf8.constData() + utf8.size());
    } catch (const Json::exception &error) {
        throw AppError::platform(QString::fromUtf8(error.what()));
    }
}

QByteArray jsonBytes(const Json &object) { return QByteArray::fromStdString(object.dump()); }

} // namespace

TvApiClient::TvApiClient(QObject *parent) : QObject(parent), _client(new QNetworkAccessManager(this))
{
    // A television is always on the local network and is reached directly,
    // by the uploads too. A proxy from the user's settings (an https_proxy
    // of a work setup, say) cannot reach it: every request would fail, and
    // the failed check of the stored pairing would forget it. Asking the
    // platform for a proxy also cost every start a look at its settings.
    _client->setProxy(QNetworkProxy::NoProxy);
    // A television's certificate is self-signed, so the platform always
    // rejects it and asks here; the pin alone decides.
    connect(_client, &QNetworkAccessManager::sslErrors, this, [this](QNetworkReply *reply, const QList<QSslError> &) {
        if (firstContact(reply) || _pinMatches(reply))
            reply->ignoreSslErrors();
    });
    // A certificate the platform accepted by itself is still held to the pin:
    // this runs after the handshake and before any request byte is sent.
    connect(_client, &QNetworkAccessManager::encrypted, this, [this](QNetworkReply *reply) {
        if (firstContact(reply)) {
            reply->setProperty(kPresentedProperty, reply->sslConfiguration().peerCertificate().toDer());
            return;
        }
        if (!_pinMatches(reply)) {
            // The reply then reads as cancelled; say why for whoever looks.
            qCDebug(lcClient) << "a certificate trusted by the platform does not match the pin for"
                              << reply->request().attribute(kPinKeyAttribute).toString();
            reply->abort();
        }
    });
}

TvApiClient::~TvApiClient() = default;

QString TvApiClient::timeoutText()
{
    return QCoreApplication::translate("QAbstractSocket", "Socket operation timed out");
}

QByteArray TvApiClient::encodeFileName(const QString &name)
{
    // toPercentEncoding keeps A-Z a-z 0-9 - . _ ~ and writes upper-case hex.
    return QUrl::toPercentEncoding(name, "!*'()");
}

void TvApiClient::_allow(const TvDevice &device)
{
    _pinnedFingerprints.insert(pinKey(device.host, device.port), device.tlsFingerprint);
}

bool TvApiClient::_pinMatches(QNetworkReply *reply) const
{
    const QString key = reply->request().attribute(kPinKeyAttribute).toString();
    return matchesPin(reply->sslConfiguration().peerCertificate(), _pinnedFingerprints.value(key));
}

TvApiClient::Headers TvApiClient::_headers(const std::optional<QString> &token)
{
    Headers headers{{"content-type", "application/json"}};
    if (token)
        headers.append({"authorization", "Bearer " + token->toUtf8()});
    return headers;
}

QNetworkRequest TvApiClient::_request(const TvDevice &device, const QString &path,
                                      const std::optional<QString> &token) const
{
    QNetworkRequest request(device.uri(path));
    request.setAttribute(kPinKeyAttribute, pinKey(device.host, device.port));
    request.setSslConfiguration(pinnedTlsConfiguration());

    // The local API speaks HTTP/1.1, and a redirect is an answer like any
    // other non-200 status, never a hop to some other address.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // One connection per request: a kept-alive connection would carry a later
    // request past the pin check that a new fingerprint for the same address
    // calls for.
    request.setRawHeader("connection", "close");

    for (const auto &[name, value] : _headers(token))
        request.setRawHeader(name, value);
    return request;
}

namespace {

// What a television that took the code answered, and the certificate it
// presented on that connection.
struct PairingAnswer {
    QByteArray body;
    QByteArray contentType;
    QByteArray presented;
};

QCoro::Task<PairingAnswer> askToPair(QNetworkAccessManager *client, QNetworkRequest request, QString code,
                                     QString clientName)
{
    const Json body = Json{{"code", ss(code)}, {"clientName", ss(clientName)}};
    ReplyPtr reply(client->post(request, jsonBytes(body)));
    Deadline deadline(reply.get());
    deadline.start(TvApiClient::kRequestLimit);
    co_await reply.get();

    const int status = answeredStatus(reply.get(), deadline);
    if (status == 429)
        throw AppError::state(QStringLiteral("Çok fazla yanlış kod denendi. Bir dakika sonra tekrar deneyin."));
    if (status != 200)
        throw AppError::format(QStringLiteral("Eşleşme kodu yanlış."));
    co_return PairingAnswer{reply->readAll(), reply->rawHeader("content-type"),
                            reply->property(kPresentedProperty).toByteArray()};
}

} // namespace

QCoro::Task<PairedTv> TvApiClient::pair(TvDevice device, QString code, QString clientName)
{
    _allow(device);
    const PairingAnswer answer =
        co_await askToPair(_client, _request(device, QStringLiteral("/v1/pair"), std::nullopt), code, clientName);
    co_return readPairingAnswer(answer.body, answer.contentType, device.host);
}

QCoro::Task<PairedTv> TvApiClient::pairAt(QString host, int port, QString code, QString clientName)
{
    TvDevice device;
    device.host = host;
    device.port = port;
    QNetworkRequest request = _request(device, QStringLiteral("/v1/pair"), std::nullopt);
    request.setAttribute(kPinKeyAttribute, QVariant());
    request.setAttribute(kFirstContactAttribute, true);
    const PairingAnswer answer = co_await askToPair(_client, request, code, clientName);

    PairedTv paired = readPairingAnswer(answer.body, answer.contentType, host);
    paired.device.port = port;
    // Whoever answered on that connection holds the certificate it presented;
    // an answer naming another one came through someone in between.
    if (!matchesPin(answer.presented, paired.device.tlsFingerprint))
        throw AppError::state(QStringLiteral("Bu adresteki cihazın sertifikası TV’nin bildirdiğiyle aynı değil; "
                                             "eşleşme reddedildi."));
    _allow(paired.device);
    co_return paired;
}

std::optional<std::pair<QString, int>> TvApiClient::parseAddress(const QString &typed)
{
    const QString text = typed.trimmed();
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const QString hostText = colon < 0 ? text : text.left(colon);
    int port = kDefaultApiPort;
    if (colon >= 0) {
        bool ok = false;
        port = text.mid(colon + 1).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
    }
    // Four decimal parts: QHostAddress alone would also take "10.1" or "0x0a.1".
    const QStringList parts = hostText.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || part.isEmpty() || part.size() > 3 || value < 0 || value > 255 || !part.front().isDigit())
            return std::nullopt;
    }
    const QHostAddress address(hostText);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return std::make_pair(address.toString(), port);
}

PairedTv TvApiClient::readPairingAnswer(const QByteArray &body, const QByteArray &contentType, const QString &host)
{
    const Json answer = parseJson(bodyUtf8(body, contentType));
    try {
        // The television may report another address of its own; it is kept
        // where this companion reached it.
        TvDevice paired = TvDevice::fromJson(answer.at("device"), host);
        QString token = qs(answer.at("token").get<std::string>());
        return PairedTv{std::move(paired), std::move(token)};
    } catch (const Json::exception &error) {
        throw AppError::platform(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> TvApiClient::status(PairedTv pairedTv)
{
    _allow(pairedTv.device);
    // Asked on a connection of the kind files go on, which is then kept: a
    // command that checks the pairing before it sends (every send from a
    // terminal) needs no second handshake for its first file.
    std::unique_ptr<PinnedUpload> connection = _uploadConnection(pairedTv.device);
    // Named first: GCC 12 mishandles such temporaries inside `co_await`.
    const PinnedUpload::Headers question = _headers(pairedTv.token);
    const PinnedUpload::Answer answer = co_await connection->get(
        QByteArrayLiteral("/v1/status"), question, PinnedUpload::Clock::now() + kRequestLimit);
    if (answer.status != 200)
        throw AppError::state(QStringLiteral("TV bağlantısı doğrulanamadı."));
    const Json parsed = parseJson(bodyUtf8(answer.body, answer.contentType));
    if (!parsed.is_object()) {
        try {
            (void)parsed.get_ref<const Json::object_t &>();
        } catch (const Json::exception &error) {
            throw AppError::platform(QString::fromUtf8(error.what()));
        }
    }
    _keepIdle(std::move(connection));
}

QCoro::Task<> TvApiClient::_post(PairedTv pairedTv, QString path, Json object)
{
    _allow(pairedTv.device);
    ReplyPtr reply(_client->post(_request(pairedTv.device, path, pairedTv.token), jsonBytes(object)));
    Deadline deadline(reply.get());
    deadline.start(kRequestLimit);
    co_await reply.get();

    if (answeredStatus(reply.get(), deadline) != 200)
        throw AppError::state(QStringLiteral("TV isteği kabul etmedi."));
}

QCoro::Task<> TvApiClient::sendText(PairedTv pairedTv, QString value)
{
    Json body = Json::object();
    body["value"] = ss(value);
    co_await _post(pairedTv, QStringLiteral("/v1/text"), std::move(body));
}

QCoro::Task<> TvApiClient::remote(PairedTv pairedTv, RemoteCommand command)
{
    Json body = Json::object();
    body["command"] = ss(remoteCommandName(command));
    co_await _post(pairedTv, QStringLiteral("/v1/remote"), std::move(body));
}

QCoro::Task<Json> TvApiClient::mirrorOffer(PairedTv pairedTv, Json offer)
{
    _allow(pairedTv.device);
    ReplyPtr reply(
        _client->post(_request(pairedTv.device, QStringLiteral("/v1/mirror/offer"), pairedTv.token), jsonBytes(offer)));
    Deadline deadline(reply.get());
    deadline.start(kMirrorOfferLimit);
    co_await reply.get();

    const int status = answeredStatus(reply.get(), deadline);
    const QByteArray body = bodyUtf8(reply.get());
    if (status != 200) {
        // {"error": "receiver_error", "message": …} says why.
        const Json refusal = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
        const auto message = refusal.is_object() ? refusal.find("message") : refusal.end();
        if (refusal.is_object() && message != refusal.end() && message->is_string())
            throw AppError::state(QStringLiteral("TV isteği kabul etmedi: ") + qs(message->get<std::string>()));
        throw AppError::state(QStringLiteral("TV isteği kabul etmedi."));
    }
    const Json answer = parseJson(body);
    const auto sdp = answer.is_object() ? answer.find("sdp") : answer.end();
    const auto type = answer.is_object() ? answer.find("type") : answer.end();
    if (!answer.is_object() || sdp == answer.end() || !sdp->is_string() || type == answer.end() || !type->is_string())
        throw AppError::format(QStringLiteral("the television's answer is not a session description"));
    co_return answer;
}

QCoro::Task<> TvApiClient::mirrorStop(PairedTv pairedTv)
{
    co_await _post(pairedTv, QStringLiteral("/v1/mirror/stop"), Json::object());
}

QCoro::Task<> TvApiClient::sendFile(PairedTv pairedTv, QString filePath, bool resume,
                                    std::optional<QString> relativePath, UploadHooks *hooks)
{
    _allow(pairedTv.device);
    const TvDevice &device = pairedTv.device;
    const QString name = relativePath ? *relativePath : QFileInfo(filePath).fileName();
    // Announced for the file after this one; asked only behind a body that
    // is sent in full.
    const std::optional<QString> nextName = std::exchange(m_nextName, std::nullopt);
    // The path alone: the host goes in the head's own field.
    const QByteArray target = QByteArrayLiteral("/v1/file");
    const PinnedUpload::Headers common{{"authorization", "Bearer " + pairedTv.token.toUtf8()},
                                       {"x-file-name", encodeFileName(name)}};

    // File bodies bypass _client: its upload path reached about a third of
    // curl's speed. This connection holds the certificate to the same pin;
    // one left open by the previous file is taken only when it was checked
    // against the very pin registered now.
    std::unique_ptr<PinnedUpload> owned = _uploadConnection(device);
    PinnedUpload &connection = *owned;
    const QMetaObject::Connection stop =
        QObject::connect(this, &TvApiClient::uploadsCancelled, this, [&connection] { connection.cancel(); });
    if (hooks)
        hooks->cancel = [&connection] { connection.cancel(); };
    const auto unhook = qScopeGuard([stop, hooks] {
        QObject::disconnect(stop);
        if (hooks)
            hooks->cancel = nullptr;
    });

    QFile file(filePath);
    qint64 size = 0;
    const auto openLocal = [&file, &size] {
        if (file.isOpen())
            return;
        // Unbuffered: the body is read in pieces of its own size straight
        // into the piece that is sent; through QFile's buffer every byte
        // would be copied once more.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw AppError::platform(file.errorString());
        size = file.size();
    };
    // Told by askHeld() that the television holds nothing under this name:
    // the body goes without a question of its own, on the condition that
    // this still holds; when it no longer does, the name is asked about and
    // chosen as for any other file.
    bool told = resume && m_nothingHeldAt == _heldKey(device) && m_nothingHeld.remove(name);
    // The whole file's digest, once it is being made: kept for a second pass.
    std::optional<QFuture<std::optional<Sha256State>>> whole;
    for (;;) {
        // This file's bytes hashed so far, from its start: the digest of each
        // held prefix it is compared with, and in the end the whole file's.
        Sha256State own;
        QString sendName = name;
        qint64 offset = 0;
        // Whether the television takes the digest after the body (one that
        // answers the batch question does).
        bool digestAfter = told;
        std::optional<QByteArray> heldTail;
        // The held bytes under a name are another file when they are longer than
        // this one or differ from its start: that name is passed over for the
        // next, so nothing the television holds is ever overwritten by another
        // file. Each candidate is asked for, because only the television knows
        // which names it stores alike.
        for (int number = 1; resume && !told; ++number) {
            if (number > kNameCandidates)
                throw AppError::state(
                    QStringLiteral("TV’de bu adla %1 farklı dosya var; boş bir ad bulunamadı.").arg(kNameCandidates));
            const QString candidate = candidateName(name, number);
            // The status is not examined: a refused token yields offset 0 here
            // and the upload below is refused in turn.
            const PinnedUpload::Answer held = co_await connection.head(
                target, _heldQuestion(common[0].second, candidate), PinnedUpload::Clock::now() + kFileOffsetLimit);
            openLocal();
            // Spaces around the number are tolerated; anything else reads as 0.
            const qint64 heldSize = held.fileOffset ? wholeNumber(held.fileOffset->trimmed()).value_or(0) : 0;
            sendName = candidate;
            offset = heldSize;
            digestAfter = held.digestTrailer;
            if (!held.heldDigest || !isSha256Hex(*held.heldDigest)) {
                // A television that cannot say what it holds is trusted on the
                // length (and the tail, when it gives one), as before.
                heldTail = held.tailDigest;
                break;
            }
            if (heldSize > size)
                continue;
            if (heldSize < own.length())
                own = Sha256State();
            std::optional<Sha256State> prefix = co_await hashOnElsewhere(filePath, std::move(own), heldSize);
            if (!prefix)
                throw AppError::platform(QStringLiteral("Cannot read %1").arg(QFileInfo(filePath).fileName()));
            own = std::move(*prefix);
            if (own.hex() == held.heldDigest->toLower())
                break;
        }
        openLocal();
        if (offset > size)
            offset = 0; // the television holds something longer: replace it
        // Held bytes that end differently from this file's bytes at that length
        // belong to another file of the same name: it is replaced, not appended
        // to or taken as complete. (A television that gives no digest is trusted
        // on the length alone, as the plain protocol does.)
        if (offset > 0 && heldTail) {
            const std::optional<QByteArray> ownTail = tailDigest(file, offset);
            if (!ownTail || *ownTail != heldTail->toLower())
                offset = 0;
        }
        if (offset == size) {
            _keepIdle(std::move(owned));
            co_return;
        }
        if (own.length() > size)
            own = Sha256State();
        PinnedUpload::Headers headers{common[0], {"x-file-name", encodeFileName(sendName)}};
        headers.append({"x-file-offset", QByteArray::number(offset)});
        if (told)
            headers.append({QByteArray(kIfHeldHeader), QByteArrayLiteral("0")});
        PinnedUpload::Trailer trailer;
        if (digestAfter) {
            // Hashed on a pool thread while the body streams, instead of before
            // its first byte; named once the last byte is out. What a first pass
            // started is the same file's digest whatever the offset.
            if (!whole)
                whole = _digestOf(filePath, std::move(own), size);
            QFuture<std::optional<Sha256State>> digest = *whole;
            headers.append({"trailer", QByteArray(kDigestHeader)});
            headers.append({QByteArray(kFileSizeHeader), QByteArray::number(size)});
            const QString shownName = QFileInfo(filePath).fileName();
            trailer = [digest, size, shownName]() -> QCoro::Task<PinnedUpload::Headers> {
                QFuture<std::optional<Sha256State>> made = digest;
                co_await made;
                const std::optional<Sha256State> whole = made.result();
                if (!whole || whole->length() != size)
                    throw AppError::platform(QStringLiteral("Cannot read %1").arg(shownName));
                co_return PinnedUpload::Headers{{QByteArray(kDigestHeader), whole->hex()}};
            };
        } else {
            QFuture<std::optional<Sha256State>> digest = _digestOf(filePath, std::move(own), size);
            co_await digest;
            const std::optional<Sha256State> whole = digest.result();
            if (!whole || whole->length() != size)
                throw AppError::platform(QStringLiteral("Cannot read %1").arg(QFileInfo(filePath).fileName()));
            headers.append({QByteArray(kDigestHeader), whole->hex()});
        }
        // Asked and ready: the body waits for its turn on the link. A television
        // that takes the digest after the body also gives a go before it: the
        // head then goes ahead of the turn, so that a refusal is known before
        // the files after this one go, and what it checks is off the link's path.
        std::function<QCoro::Task<>()> turn;
        if (hooks && hooks->beforeBody) {
            if (digestAfter) {
                turn = hooks->beforeBody;
            } else {
                QCoro::Task<> waiting = hooks->beforeBody();
                co_await std::move(waiting);
            }
        } else if (told) {
            // Even with nothing to wait for, the body waits for the go, so
            // that a refusal of the stale answer comes before any of it.
            turn = []() -> QCoro::Task<> { co_return; };
        }
        if (!file.seek(offset))
            throw AppError::platform(file.errorString());

        std::optional<PinnedUpload::Headers> nextQuestion;
        if (nextName && !(m_nothingHeldAt == _heldKey(device) && m_nothingHeld.contains(*nextName)))
            nextQuestion = _heldQuestion(common[0].second, candidateName(*nextName, 1));
        // Named first: GCC 12 mishandles such temporaries inside `co_await`.
        std::function<void()> handedOver;
        if (hooks)
            handedOver = hooks->handedOver;
        const PinnedUpload::Answer answer = co_await connection.post(
            target, headers, file, size - offset, kFileAnswerLimit,
            [this, &name, offset, size](qint64 sent) { Q_EMIT uploadProgress(name, offset + sent, size); }, trailer,
            nextQuestion, kFileOffsetLimit, handedOver, turn);
        if (told && answer.status == 409) {
            // The television holds something there by now: nothing of it was
            // touched, and the name is chosen again.
            told = false;
            continue;
        }
        if (answer.status != 200)
            throw AppError::state(QStringLiteral("Dosya gönderilemedi."));
        _keepIdle(std::move(owned));
        co_return;
    }
}

std::unique_ptr<PinnedUpload> TvApiClient::_uploadConnection(const TvDevice &device)
{
    const QString pin = _pinnedFingerprints.value(pinKey(device.host, device.port));
    // Kept connections that the television has ended meanwhile, or that were
    // opened for another address or pin, are dropped.
    std::erase_if(m_idleUploads, [&](const std::unique_ptr<PinnedUpload> &idle) {
        return !idle->reusableFor(device.host, quint16(device.port), pin);
    });
    if (!m_idleUploads.empty()) {
        std::unique_ptr<PinnedUpload> kept = std::move(m_idleUploads.back());
        m_idleUploads.pop_back();
        return kept;
    }
    return std::make_unique<PinnedUpload>(device.host, quint16(device.port), pin);
}

QString TvApiClient::_heldKey(const TvDevice &device) const
{
    const QString key = pinKey(device.host, device.port);
    return key + QLatin1Char(' ') + _pinnedFingerprints.value(key);
}

QCoro::Task<> TvApiClient::askHeld(PairedTv pairedTv, QStringList names)
{
    _allow(pairedTv.device);
    const TvDevice &device = pairedTv.device;
    const QString at = _heldKey(device);
    if (m_nothingHeldAt != at) {
        m_nothingHeld.clear();
        m_nothingHeldAt = at;
    }
    // Whatever an earlier question said of these names is past.
    for (const QString &name : names)
        m_nothingHeld.remove(name);
    if (m_heldNotAnswered.contains(at))
        co_return;
    const QByteArray authorization = "Bearer " + pairedTv.token.toUtf8();
    std::unique_ptr<PinnedUpload> connection = _uploadConnection(device);
    // A send that is stopped does not wait for the question's answer.
    PinnedUpload &asking = *connection;
    const QMetaObject::Connection stop =
        QObject::connect(this, &TvApiClient::uploadsCancelled, this, [&asking] { asking.cancel(); });
    const auto unhook = qScopeGuard([stop] { QObject::disconnect(stop); });
    qsizetype next = 0;
    while (next < names.size()) {
        // As many names as one question takes. An encoded name needs no
        // escaping in JSON: each costs its length, its quotes and a comma,
        // and the object around them a few bytes more.
        QStringList asked;
        Json encoded = Json::array();
        qsizetype bytes = 16;
        while (next < names.size() && asked.size() < kHeldNamesMax) {
            const QByteArray name = encodeFileName(names.at(next));
            if (!asked.isEmpty() && bytes + name.size() + 3 > kHeldNamesBodyLimit)
                break;
            bytes += name.size() + 3;
            encoded.push_back(name.toStdString());
            asked.append(names.at(next++));
        }
        // Named first: GCC 12 mishandles such temporaries inside `co_await`.
        const PinnedUpload::Headers question{{"authorization", authorization}, {"content-type", "application/json"}};
        QByteArray body = jsonBytes(Json{{"names", std::move(encoded)}});
        PinnedUpload::Answer answer;
        try {
            answer = co_await connection->ask(QByteArray(kHeldNamesPath), question, std::move(body),
                                              PinnedUpload::Clock::now() + kFileOffsetLimit);
        } catch (const AppError &) {
            // Each file is asked about on its own, as without this question.
            co_return;
        }
        if (answer.status != 200) {
            // A television that does not know the question is not asked it again.
            if (answer.status == 404)
                m_heldNotAnswered.insert(at);
            co_return;
        }
        const Json held =
            Json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(), nullptr, false);
        const auto sizes = held.is_object() ? held.find("held") : held.end();
        if (!held.is_object() || sizes == held.end() || !sizes->is_array()
            || sizes->size() != std::size_t(asked.size()))
            co_return;
        for (qsizetype i = 0; i < asked.size(); ++i) {
            const Json &size = sizes->at(std::size_t(i));
            if (size.is_number_integer() && size.get<qint64>() == 0)
                m_nothingHeld.insert(asked.at(i));
        }
    }
    _keepIdle(std::move(connection));
}

QList<QPair<QByteArray, QByteArray>> TvApiClient::_heldQuestion(const QByteArray &authorization, const QString &name)
{
    return {{"authorization", authorization},
            {"x-file-name", encodeFileName(name)},
            {QByteArray(kTailDigestRequest), QByteArray(kTailDigestRequestValue)},
            {QByteArray(kDigestRequest), QByteArray(kDigestRequestValue)}};
}

void TvApiClient::prepareFile(const QString &filePath, std::optional<QString> relativePath, bool askAhead)
{
    const QFileInfo info(filePath);
    m_nextName = !askAhead ? std::nullopt : std::optional<QString>(relativePath ? *relativePath : info.fileName());
    // Past this size the digest is a small part of the file's own time; a
    // cancelled folder would also leave a long read running for nothing.
    constexpr qint64 kLargest = 256 * 1024 * 1024;
    if (!info.isFile() || info.size() > kLargest)
        return;
    m_prepared.removeIf([&filePath](const PreparedDigest &made) { return made.path == filePath; });
    while (m_prepared.size() >= kPreparedKept)
        m_prepared.removeFirst();
    m_prepared.append(PreparedDigest{filePath, info.size(), fileChangedAt(filePath),
                                     startHashing(filePath, Sha256State(), info.size())});
}

QFuture<std::optional<Sha256State>> TvApiClient::_digestOf(const QString &filePath, Sha256State own, qint64 size)
{
    const auto it = std::find_if(m_prepared.begin(), m_prepared.end(),
                                 [&filePath](const PreparedDigest &made) { return made.path == filePath; });
    std::optional<PreparedDigest> prepared;
    if (it != m_prepared.end()) {
        prepared = *it;
        m_prepared.erase(it);
    }
    if (prepared && own.length() == 0 && prepared->size == size) {
        const QFileInfo now(filePath);
        const std::optional<std::filesystem::file_time_type> changed = fileChangedAt(filePath);
        if (now.size() == size && changed && changed == prepared->modified)
            return prepared->digest;
    }
    return startHashing(filePath, std::move(own), size);
}

QString TvApiClient::candidateName(const QString &name, int number)
{
    if (number <= 1)
        return name;
    // The television splits a name at slashes and backslashes alike; the
    // folders before the last one stay as they are.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1;
    const QString folder = name.left(cut);
    const QString leaf = name.mid(cut);
    const QString mark = QStringLiteral(" (%1)").arg(number);
    // A leading dot starts a hidden name, not an extension.
    const qsizetype dot = leaf.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return folder + leaf + mark;
    return folder + leaf.left(dot) + mark + leaf.mid(dot);
}

void TvApiClient::_keepIdle(std::unique_ptr<PinnedUpload> connection)
{
    // One for each of the uploads that run side by side; a third (several
    // actions at once) is not worth keeping.
    if (connection && m_idleUploads.size() < kIdleKept && connection->idle())
        m_idleUploads.push_back(std::move(connection));
}
