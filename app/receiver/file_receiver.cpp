#include "receiver/file_receiver.h"

#include "domain/app_error.h"
#include "domain/file_digest.h"
#include "domain/file_tail.h"
#include "domain/file_time.h"
#include "domain/first_signal.h"
#include "domain/held_names.h"
#include "domain/stored_name.h"
#include "domain/wire_text.h"
#include "receiver/held_digests.h"
#include "receiver/http_connection.h"
#include "receiver/stream_hasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QStandardPaths>
#include <QStorageInfo>

#include <exception>

#ifdef Q_OS_UNIX
#include <sys/statvfs.h>
#endif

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
// How long a HEAD waits for a running upload of its file to end. A cut
// connection's last bytes are still being written for a moment after its
// companion let go; a companion resuming at once would otherwise be told a
// length that has grown by the time its body comes, and be refused.
constexpr std::chrono::seconds kSettleLimit{2};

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

// The first folder between "Received" and the target that is a link (or
// not a folder at all), if any: everything received must stay below
// "Received", and a link there would carry a write, or a size, elsewhere.
std::optional<QString> foreignFolderAbove(const QString &target, const QString &root)
{
    const QString relative = QFileInfo(target).path().mid(root.size() + 1);
    QString folder = root;
    for (const QString &piece : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        folder += QLatin1Char('/') + piece;
        const QFileInfo info(folder);
        if (info.isSymLink() || (info.exists() && !info.isDir()))
            return piece;
        if (!info.exists())
            break;
    }
    return std::nullopt;
}

Held heldBy(const QString &target, const QString &root)
{
    if (foreignFolderAbove(target, root))
        return {0, false};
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

// Bytes free on the file system the target will be written to (the nearest
// folder above it that exists); nullopt when it cannot be told. Asked of the
// file system directly: QStorageInfo first finds the mount point by reading
// the whole mount table, once per file of a folder.
std::optional<qint64> freeBytesFor(const QString &target)
{
    QString folder = QFileInfo(target).path();
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).path();
        if (up == folder)
            return std::nullopt;
        folder = up;
    }
#ifdef Q_OS_UNIX
    struct statvfs space {};
    if (::statvfs(QFile::encodeName(folder).constData(), &space) != 0)
        return std::nullopt;
    return qint64(space.f_bavail) * qint64(space.f_frsize);
#else
    const QStorageInfo storage(folder);
    if (!storage.isValid())
        return std::nullopt;
    return storage.bytesAvailable();
#endif
}

// Whether a "trailer" header names the whole file's digest.
bool announcesDigestTrailer(const std::optional<QByteArray> &trailer)
{
    if (!trailer)
        return false;
    for (const QByteArray &name : trailer->split(','))
        if (name.trimmed().toLower() == kDigestHeader)
            return true;
    return false;
}

} // namespace

std::optional<qint64> FileReceiver::freeSpaceFor(const QString &target) { return freeBytesFor(target); }

std::optional<qint64> FileReceiver::heldSize(const QString &target)
{
    const Held held = heldBy(target, FileReceiver::receivedFolder());
    return held.writable ? std::optional<qint64>(held.size) : std::nullopt;
}

FileReceiver::FileReceiver(HttpConnection &connection, HttpRequest &request, Report report)
    : m_connection(connection),
      m_request(request),
      m_report(std::move(report))
{}

QString FileReceiver::receivedFolder()
{
    // Asked several times for every file of a folder, and the platform reads
    // and parses the user's folder settings at every call: the answer is kept
    // for as long as what it is made of (the environment, that settings
    // file) stays the same.
    struct Kept {
        QByteArray home;
        QByteArray configHome;
        bool testMode = false;
        std::optional<std::filesystem::file_time_type> settingsChanged;
        qint64 settingsSize = -1;
        QString folder;
    };
    static std::optional<Kept> kept;
    const QByteArray home = qgetenv("HOME");
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    const bool testMode = QStandardPaths::isTestModeEnabled();
    const QString settings =
        (configHome.isEmpty() ? QFile::decodeName(home) + QStringLiteral("/.config") : QFile::decodeName(configHome))
        + QStringLiteral("/user-dirs.dirs");
    const std::optional<std::filesystem::file_time_type> changed = fileChangedAt(settings);
    const qint64 size = changed ? QFileInfo(settings).size() : -1;
    if (kept && kept->home == home && kept->configHome == configHome && kept->testMode == testMode
        && kept->settingsChanged == changed && kept->settingsSize == size)
        return kept->folder;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        throw AppError::platform(QStringLiteral("The documents folder is not known"));
    kept = Kept{home, configHome, testMode, changed, size, documents + QStringLiteral("/Received")};
    return kept->folder;
}

QString FileReceiver::_receivedFile(const QString &encodedName) { return storedUnder(receivedFolder(), encodedName); }

QString FileReceiver::storedUnder(const QString &root, const QString &encodedName)
{
    const std::optional<QString> decoded = strictPercentDecode(encodedName.toUtf8());
    if (!decoded)
        throw AppError::format(QStringLiteral("Invalid percent-encoding in file name"));
    const QString &name = *decoded;

    QStringList pieces = storedNamePieces(name);
    if (pieces.isEmpty())
        pieces.append(QStringLiteral("received-file"));
    return root + QLatin1Char('/') + pieces.join(QLatin1Char('/'));
}

Json FileReceiver::heldUnder(const std::vector<QByteArray> &encodedNames)
{
    // Looked up once for the batch: asking costs a look at the user's settings.
    const QString root = receivedFolder();
    Json sizes = Json::array();
    for (const QByteArray &encoded : encodedNames) {
        std::optional<QString> target;
        try {
            target = storedUnder(root, QString::fromLatin1(encoded));
        } catch (const AppError &) {
        }
        const Held held = target ? heldBy(*target, root) : Held{0, false};
        // A name being written is left to the HEAD, which waits for it to settle.
        if (!target || !held.writable || runningUploads().contains(*target))
            sizes.push_back(nullptr);
        else
            sizes.push_back(held.size);
    }
    return sizes;
}

QCoro::Task<> FileReceiver::run()
{
    const auto nameHeader = m_request.header("x-file-name");
    // Looked up once for the request: asking costs a look at the user's settings.
    const QString root = receivedFolder();
    const QString target =
        storedUnder(root, nameHeader ? QString::fromLatin1(*nameHeader) : QStringLiteral("received-file"));
    Held held = heldBy(target, root);

    if (m_request.method == "HEAD") {
        if (const RunningUpload running = runningUploads().value(target); running.alive) {
            FirstSignal ended =
                firstSignal(running.alive.data(), FirstSignal::Clock::now() + kSettleLimit, &QObject::destroyed);
            const bool settled = co_await std::move(ended);
            Q_UNUSED(settled); // a live upload after the limit: its length now is the answer
            held = heldBy(target, root);
        }
        HttpHeaders headers{{"x-file-offset", QByteArray::number(held.size)}};
        // Only for a companion that asks: every other client keeps the plain answer.
        // The tail's digest stays for companions that still ask for it.
        if (m_request.header(kTailDigestRequest) == QByteArray(kTailDigestRequestValue) && held.size > 0) {
            QFile file(target);
            std::optional<QByteArray> digest;
            if (file.open(QIODevice::ReadOnly))
                digest = tailDigest(file, held.size);
            if (digest)
                headers.append({QByteArray(kTailDigestAnswer), *digest});
        }
        if (m_request.header(kDigestRequest) == QByteArray(kDigestRequestValue)) {
            std::optional<Sha256State> all = Sha256State();
            if (held.size > 0)
                all = co_await HeldDigests::of(target, held.size);
            if (all)
                headers.append({QByteArray(kDigestHeader), all->hex()});
            headers.append({QByteArray(kDigestTrailerOffer), QByteArray(kDigestRequestValue)});
        }
        headers.append({QByteArray("content-length"), QByteArray("0")});
        m_connection.respond(200, headers, {});
        co_return;
    }

    if (const std::optional<QString> folder = foreignFolderAbove(target, root))
        throw AppError::platform(QStringLiteral("%1 is not a folder of its own").arg(*folder));
    if (!held.writable)
        throw AppError::platform(QStringLiteral("%1 is not a regular file").arg(QFileInfo(target).fileName()));
    // A malformed digest is refused before anything is written; without
    // one the upload is stored as the plain protocol says.
    const auto digestHeader = m_request.header(kDigestHeader);
    if (digestHeader && !isSha256Hex(*digestHeader))
        throw AppError::format(QStringLiteral("Invalid SHA-256 in %1").arg(QLatin1String(kDigestHeader)));
    const std::optional<QByteArray> expected =
        digestHeader ? std::optional<QByteArray>(digestHeader->toLower()) : std::nullopt;
    // Or promised for after the body (see kDigestTrailerOffer).
    const bool promised = !digestHeader && announcesDigestTrailer(m_request.header("trailer"));
    // Only an absent offset means "from the start"; one that is present but
    // not a whole number is refused, never read as 0 (which would cut the
    // file).
    const auto offsetHeader = m_request.header("x-file-offset");
    const std::optional<qint64> offset = offsetHeader ? wholeNumber(*offsetHeader) : std::optional<qint64>(0);
    if (!offset || (*offset != held.size && *offset != 0)) {
        m_connection.respondJson(409, Json{{"error", "offset_mismatch"}, {"expectedOffset", held.size}});
        co_return;
    }
    // A body sent on the answer to a batch question goes only where that
    // answer still holds (see kIfHeldHeader).
    if (const auto ifHeld = m_request.header(kIfHeldHeader)) {
        const std::optional<qint64> told = wholeNumber(*ifHeld);
        if (!told || *told != held.size || runningUploads().contains(target)) {
            m_connection.respondJson(409, Json{{"error", "offset_mismatch"}, {"expectedOffset", held.size}});
            co_return;
        }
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
        held = heldBy(target, root);
        if (runningUploads().contains(target) || !held.writable || held.size != *offset) {
            m_connection.respondJson(409, Json{{"error", "upload_in_progress"}, {"expectedOffset", held.size}});
            co_return;
        }
    }
    // A body the file system cannot take is refused before a byte is
    // written, rather than failing half-way with a full disk. Starting
    // afresh frees what the file held.
    // A chunked body has no length of its own; the file's announced size
    // tells it.
    std::optional<qint64> bodyLength;
    if (m_request.contentLength)
        bodyLength = qint64(*m_request.contentLength);
    else if (const auto size = m_request.header(kFileSizeHeader)) {
        if (const std::optional<qint64> whole = wholeNumber(*size); whole && *whole >= *offset)
            bodyLength = *whole - *offset;
    }
    if (bodyLength) {
        const std::optional<qint64> free = freeBytesFor(target);
        const qint64 reused = *offset == 0 ? held.size : 0;
        if (free && *bodyLength > *free + reused)
            throw AppError::platform(QStringLiteral("Not enough free space for %1: %2 bytes needed, %3 free")
                                         .arg(QFileInfo(target).fileName())
                                         .arg(*bodyLength)
                                         .arg(*free + reused));
    }
    {
        UploadClaim claim(target, m_connection);
        co_await _receive(target, *offset, expected, promised);
    }

    const QString stored = QFileInfo(target).fileName();
    m_report({ReceiverEventType::file, stored, target});
    m_connection.respondJson(200, Json{{"ok", true}, {"name", ss(stored)}, {"bytes", QFileInfo(target).size()}});
}

QCoro::Task<> FileReceiver::_receive(const QString &target, qint64 offset, std::optional<QByteArray> expected,
                                     bool promised)
{
    // Where hashing starts: from nothing for a new file, from the held
    // part's kept state, or, when the companion names a digest to check and
    // none is kept (after a restart), from the held part hashed once. A plain
    // client resuming a file nothing is known of costs no hashing at all.
    std::optional<Sha256State> start;
    if (offset == 0)
        start = Sha256State();
    else if (std::optional<Sha256State> kept = HeldDigests::find(target); kept && kept->length() == offset)
        start = std::move(kept);
    else if (expected || promised) {
        start = co_await HeldDigests::of(target, offset);
        if (!start)
            throw AppError::platform(QStringLiteral("Cannot read %1").arg(QFileInfo(target).fileName()));
    }

    // Every check of the head is through and the held part is hashed: a
    // client that waits for a go before its body (the companion does, for
    // the files it asks about ahead of their turn) is told now. One that
    // sends at once keeps the body in the kernel meanwhile.
    m_connection.acceptBody();
    // Nothing is created or cut before the body's first byte (or its end,
    // for an empty one) is here: a client that gave up after the go (a
    // companion whose earlier file failed) leaves the held file as it was,
    // and no empty one where there was none.
    std::optional<QByteArray> first = co_await m_connection.readBodyPiece();
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppError::platform(QStringLiteral("Cannot create the folder of %1").arg(QFileInfo(target).fileName()));
    QFile file(target);
    // Unbuffered: what HEAD reports (the size on disk) is every byte received
    // so far, which a resume after a cut relies on.
    const auto mode = offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered
                                  : QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    HeldDigests::forget(target);
    if (!file.open(mode))
        throw AppError::platform(file.errorString());
    std::optional<StreamHasher> hasher;
    if (start)
        hasher.emplace(*start);
    // Every piece goes to disk as it arrives; on any failure the file is
    // closed with what it has, which the next HEAD reports for resuming.
    std::exception_ptr broken;
    try {
        for (std::optional<QByteArray> piece = std::move(first); piece;) {
            if (file.write(*piece) != piece->size())
                throw AppError::platform(file.errorString());
            if (hasher)
                co_await hasher->add(std::move(*piece));
            std::optional<QByteArray> next = co_await m_connection.readBodyPiece();
            piece = std::move(next);
        }
    } catch (const AppError &error) {
        // A write that failed leaves the disk unknown; a connection that broke
        // leaves exactly the bytes hashed, worth keeping for the resume.
        if (file.error() != QFileDevice::NoError)
            throw;
        broken = std::current_exception();
    }
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw AppError::platform(file.errorString());
    std::optional<Sha256State> stored;
    if (hasher)
        stored = co_await hasher->finish();
    if (broken) {
        if (stored)
            HeldDigests::keep(target, *stored);
        std::rethrow_exception(broken);
    }

    if (promised) {
        // A promised digest that does not come is a body that cannot be
        // checked: it is treated like one that does not match.
        const std::optional<QByteArray> late = m_connection.trailer(kDigestHeader);
        expected = late && isSha256Hex(*late) ? late->toLower() : QByteArray("none");
    }
    if (expected && (!stored || stored->hex() != *expected)) {
        // Bytes that are not the companion's file must not stay looking like
        // a good part of it. What was held before this upload was judged the
        // same as the companion's start when it chose this offset, so it is
        // kept and the next send resumes there; what came in this upload
        // cannot be told good from bad piece by piece and goes. From 0,
        // nothing is left.
        const bool cut = offset == 0 ? QFile::remove(target) : QFile::resize(target, offset);
        if (cut && offset > 0 && start)
            HeldDigests::keep(target, *start);
        throw AppError::platform(
            QStringLiteral("The bytes received for %1 do not match its SHA-256").arg(QFileInfo(target).fileName()));
    }
    if (stored)
        HeldDigests::keep(target, *stored);
}
