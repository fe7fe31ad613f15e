#pragma once

#include "domain/models.h"
#include "domain/receiver_event.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class HttpConnection;
struct HttpRequest;

// HEAD and POST "/v1/file": how much of a file the television holds, and the
// streamed, resumable upload of the rest into the "Received" folder. Answers
// on the connection; a stored file is reported through `report`.
class FileReceiver {
public:
    using Report = std::function<void(ReceiverEvent)>;

    FileReceiver(HttpConnection &connection, HttpRequest &request, Report report);

    QCoro::Task<> run();

    // The path under "Received" for a transmitted (percent-encoded) name;
    // whatever the name holds, the path stays inside that folder.
    static QString _receivedFile(const QString &encodedName);
    // The folder everything received lies below.
    static QString receivedFolder();
    // The bytes a target holds (0 when it does not exist), or nullopt when it
    // can never be written: not a regular file, or a link on the way to it.
    // The phone page's uploads follow the same rule.
    static std::optional<qint64> heldSize(const QString &target);
    // The bytes held under each of these names (in "x-file-name" form), as
    // a JSON array in their order; null for a name the HEAD must be asked
    // about (see kHeldNamesPath). Creates nothing.
    static Json heldUnder(const std::vector<QByteArray> &encodedNames);
    // The bytes free where `target` would be written (its nearest existing
    // folder), or nullopt when that cannot be told. Cheap enough for every
    // piece of an upload.
    static std::optional<qint64> freeSpaceFor(const QString &target);

private:
    // _receivedFile() below a "Received" folder looked up already.
    static QString storedUnder(const QString &root, const QString &encodedName);
    // `expected`: the whole file's digest named in the header; `promised`:
    // named in the body's trailer instead.
    QCoro::Task<> _receive(const QString &target, qint64 offset, std::optional<QByteArray> expected, bool promised);

    HttpConnection &m_connection;
    HttpRequest &m_request;
    Report m_report;
};
