#include "receiver/file_receiver.h"

#include "domain/app_error.h"
#include "domain/file_tail.h"
#include "domain/first_signal.h"
#include "domain/wire_text.h"
#include "receiver/http_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// The upload running for each target. A second upload of the same file is
// refused rather than interleaved with the first (two writers on one file
// would corrupt it), except at exactly the held offset: that is the file
// coming back after its connection died without a word, which the dead
// connection would otherwise keep until its idle limit.
struct RunningUpload {
    QPointer<HttpConnection> connection;
    QPointer<QObject> alive; // destroyed once the upload has ended and its file is closed
};

QHash<QString, RunningUpload> &runningUploads()
{
    static QHash<QString, RunningUpload> uploads;
    return uploads;
}

// How long a replaced upload may take to end before the newcomer is refused.
constexpr std::chrono::seconds kTakeOverLimit{5};

// Marks a target as being written for as long as it lives.
class UploadClaim {
public:
    UploadClaim(const QString &target, HttpConnection &connection) : m_target(target)
    {
        runningUploads().insert(m_target, {&connection, &m_alive});
    }
    ~UploadClaim()
    {
        auto it = runningUploads().find(m_target);
        if (it != runningUploads().end() && it->alive == &m_alive)
            runningUploads().erase(it);
    }
    UploadClaim(const UploadClaim &) = delete;
    UploadClaim &operator=(const UploadClaim &) = delete;

private:
    QString m_target;
    QObject m_alive;
};

// What the target holds: its size when it is a regular file, 0 when it does
// not exist. Anything else (a folder, a link, a device or pipe) holds
// nothing and can never be written: reporting a folder's size would make a
// local file of that size count as sent.
struct Held {
    qint64 size = 0;
    bool writable = true;
};

Held heldBy(const QString &target)
{
    const QFileInfo info(target);
    if (info.isSymLink())
        return {0, false};
    if (!info.exists())
        return {};
    if (!info.isFile())
        return {0, false};
    return {info.size(), true};
}

// Every "%" must start a pair of hexadecimal digits, and the bytes must be
// UTF-8: a name that could be read two ways is refused.
std::optional<QString> strictPercentDecode(const QByteArray &encoded)
{
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%')
            continue;
        if (i + 2 >= encoded.size())
            return std::nullopt;
        if (!isxdigit(uchar(encoded[i + 1])) || !isxdigit(uchar(encoded[i + 2])))
            return std::nullopt;
        i += 2;
    }
    return decodeUtf8Strict(QByteArray::fromPercentEncoding(encoded));
}

} // namespace

FileReceiver::FileReceiver(HttpConnection &connection, HttpRequest &request, Report report)
    : m_connection(connection),
      m_request(request),
      m_report(std::move(report))
{}

QString FileReceiver::receivedFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        throw AppError::platform(QStringLiteral("The documents folder is not known"));
    return documents + QStringLiteral("/Received");
}

QString FileReceiver::_receivedFile(const QString &encodedName)
{
    const std::optional<QString> decoded = strictPercentDecode(encodedName.toUtf8());
    if (!decoded)
        throw AppError::format(QStringLiteral("Invalid percent-encoding in file name"));
    const QString &name = *decoded;

    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    QStringList pieces;
    for (const QString &piece : name.split(separators, Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            continue;
        QString clean = piece;
        for (QChar &unit : clean) { // UTF-16 units: a surrogate pair becomes "__"
            const char16_t c = unit.unicode();
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
                                 || c == '_' || c == ' ' || c == '-';
            if (!allowed)
                unit = QLatin1Char('_');
        }
        pieces.append(clean);
    }
    if (pieces.isEmpty())
        pieces.append(QStringLiteral("received-file"));
    return receivedFolder() + QLatin1Char('/') + pieces.join(QLatin1Char('/'));
}

QCoro::Task<> FileReceiver::run()
{
    const auto nameHeader = m_request.header("x-file-name");
    const QString target =
        _receivedFile(nameHeader ? QString::fromLatin1(*nameHeader) : QStringLiteral("received-file"));
    Held held = heldBy(target);

    if (m_request.method == "HEAD") {
        HttpHeaders headers{{"x-file-offset", QByteArray::number(held.size)}};
        // Only for a companion that asks: every other client keeps the plain answer.
        if (m_request.header(kTailDigestRequest) == QByteArray(kTailDigestRequestValue) && held.size > 0) {
            QFile file(target);
            std::optional<QByteArray> digest;
            if (file.open(QIODevice::ReadOnly))
                digest = tailDigest(file, held.size);
            if (digest)
                headers.append({QByteArray(kTailDigestAnswer), *digest});
        }
        headers.append({QByteArray("content-length"), QByteArray("0")});
        m_connection.respond(200, headers, {});
        co_return;
    }

    if (!held.writable)
        throw AppError::platform(QStringLiteral("%1 is not a regular file").arg(QFileInfo(target).fileName()));
    // Only an absent offset means "from the start"; one that is present but
    // not a whole number is refused, never read as 0 (which would cut the
    // file).
    const auto offsetHeader = m_request.header("x-file-offset");
    const std::optional<qint64> offset = offsetHeader ? wholeNumber(*offsetHeader) : std::optional<qint64>(0);
    if (!offset || (*offset != held.size && *offset != 0)) {
        m_connection.respondJson(409, Json{{"error", "offset_mismatch"}, {"expectedOffset", held.size}});
        co_return;
    }
    if (runningUploads().contains(target)) {
        const RunningUpload running = runningUploads().value(target);
        if (*offset != held.size || !running.alive) {
            m_connection.respondJson(409, Json{{"error", "upload_in_progress"}, {"expectedOffset", held.size}});
            co_return;
        }
        // The same file, resumed where it stands: the earlier connection is
        // dead or replaced. It is closed, and its file with it, before a
        // byte of this one is written.
        if (running.connection)
            running.connection->abort();
        if (running.alive) {
            FirstSignal oldEnded =
                firstSignal(running.alive.data(), FirstSignal::Clock::now() + kTakeOverLimit, &QObject::destroyed);
            const bool ended = co_await std::move(oldEnded);
            Q_UNUSED(ended); // either way, what counts is checked below
        }
        held = heldBy(target);
        if (runningUploads().contains(target) || !held.writable || held.size != *offset) {
            m_connection.respondJson(409, Json{{"error", "upload_in_progress"}, {"expectedOffset", held.size}});
            co_return;
        }
    }
    {
        UploadClaim claim(target, m_connection);
        co_await _receive(target, *offset);
    }

    const QString stored = QFileInfo(target).fileName();
    m_report({ReceiverEventType::file, stored});
    m_connection.respondJson(200, Json{{"ok", true}, {"name", ss(stored)}, {"bytes", QFileInfo(target).size()}});
}

QCoro::Task<> FileReceiver::_receive(const QString &target, qint64 offset)
{
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppError::platform(QStringLiteral("Cannot create the folder of %1").arg(QFileInfo(target).fileName()));
    QFile file(target);
    // Unbuffered: what HEAD reports (the size on disk) is every byte received
    // so far, which a resume after a cut relies on.
    const auto mode = offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered
                                  : QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    if (!file.open(mode))
        throw AppError::platform(file.errorString());
    // Every piece goes to disk as it arrives; on any failure the file is
    // closed with what it has, which the next HEAD reports for resuming.
    while (auto piece = co_await m_connection.readBodyPiece()) {
        if (file.write(*piece) != piece->size())
            throw AppError::platform(file.errorString());
    }
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw AppError::platform(file.errorString());
}
