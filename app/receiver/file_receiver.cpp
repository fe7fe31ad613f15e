#include "receiver/file_receiver.h"

#include "domain/app_error.h"
#include "domain/wire_text.h"
#include "receiver/http_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace {

// Targets with an upload running. A second upload to the same file is
// refused rather than interleaved with the first: two writers appending to
// one file would corrupt it.
QSet<QString> &uploadsInProgress()
{
    static QSet<QString> targets;
    return targets;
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
    const QFileInfo info(target);
    const qint64 held = info.exists() ? info.size() : 0;

    if (m_request.method == "HEAD") {
        m_connection.respond(200, {{"x-file-offset", QByteArray::number(held)}, {"content-length", "0"}}, {});
        co_return;
    }

    const auto offsetHeader = m_request.header("x-file-offset");
    const qint64 offset = (offsetHeader ? wholeNumber(*offsetHeader) : std::nullopt).value_or(0);
    if (offset != held && offset != 0) {
        m_connection.respondJson(409, Json{{"error", "offset_mismatch"}, {"expectedOffset", held}});
        co_return;
    }
    if (uploadsInProgress().contains(target)) {
        m_connection.respondJson(409, Json{{"error", "upload_in_progress"}, {"expectedOffset", held}});
        co_return;
    }
    uploadsInProgress().insert(target);
    try {
        co_await _receive(target, offset);
    } catch (...) {
        uploadsInProgress().remove(target);
        throw;
    }
    uploadsInProgress().remove(target);

    const QString stored = QFileInfo(target).fileName();
    m_report({QStringLiteral("file"), stored});
    m_connection.respondJson(200, Json{{"ok", true}, {"name", ss(stored)}, {"bytes", QFileInfo(target).size()}});
}

QCoro::Task<> FileReceiver::_receive(const QString &target, qint64 offset)
{
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppError::platform(QStringLiteral("Cannot create the folder of %1").arg(QFileInfo(target).fileName()));
    QFile file(target);
    const auto mode =
        offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append;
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
