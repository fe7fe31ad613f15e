#pragma once

#include <QCoroTask>
#include <QString>

class LocalTvServer;
class HttpConnection;
struct HttpRequest;

// HEAD and POST "/v1/file": how much of a file the television holds, and the
// streamed, resumable upload of the rest into the "Received" folder.
class FileReceiver {
public:
    FileReceiver(LocalTvServer &server, HttpConnection &connection, HttpRequest &request);

    QCoro::Task<> run();

    // The path under "Received" for a transmitted (percent-encoded) name;
    // whatever the name holds, the path stays inside that folder.
    static QString _receivedFile(const QString &encodedName);
    // The folder everything received lies below.
    static QString receivedFolder();

private:
    QCoro::Task<> receive(const QString &target, qint64 offset);

    LocalTvServer &m_server;
    HttpConnection &m_connection;
    HttpRequest &m_request;
};
