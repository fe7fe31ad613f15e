#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslSocket>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QFile;

// One HTTP/1.1 connection over TLS to a television for "/v1/file": requests go
// out only after the peer's certificate has matched the pinned fingerprint,
// and a file body is streamed from disk straight into the socket with bounded
// buffering. Request heads are written by Beast's serializer and answers read
// by Beast's parser.
class PinnedUpload {
public:
    using Clock = std::chrono::steady_clock;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Answer {
        int status = 0;
        std::optional<QByteArray> fileOffset; // the "x-file-offset" header
        std::optional<QByteArray> tailDigest; // the digest of the held file's end, when the television gave one
    };

    // Piece of a body handed to the socket per step (one TLS record), and how
    // much may wait unsent in the socket before the next piece is read from
    // disk. Measured: with a megabyte waiting, QSslSocket spent six times the
    // CPU of curl per byte (large buffer chunks allocated and faulted in anew);
    // at these sizes it is close to curl.
    static constexpr qint64 kPiece = 16 * 1024;
    static constexpr qint64 kHighWater = 64 * 1024;
    // Connecting for an upload is bounded like every other request; once it
    // runs, a connection that takes no bytes for this long is given up (a
    // television gone from the network would otherwise hold the send until
    // the kernel gives up, about a quarter of an hour).
    static constexpr std::chrono::seconds kConnectLimit{6};
    static constexpr std::chrono::seconds kStallLimit{30};
    // Longest answer body read to keep a connection for the next request.
    static constexpr std::uint64_t kAnswerBodyLimit = 64 * 1024;

    PinnedUpload(QString host, quint16 port, QString pin);
    ~PinnedUpload();
    PinnedUpload(const PinnedUpload &) = delete;
    PinnedUpload &operator=(const PinnedUpload &) = delete;

    // Whether this connection may carry the next file to `host`:`port` under
    // `pin`: it is open, idle after a complete exchange, and was checked
    // against that same pin. A pin registered anew never rides an old one.
    bool reusableFor(const QString &host, quint16 port, const QString &pin) const;
    // Open and idle after a complete exchange the peer keeps alive.
    bool idle() const;

    // HEAD; the whole exchange (connecting included) ends by `deadline`. An
    // idle kept-alive connection is used when there is one; when the peer had
    // closed it meanwhile, the HEAD goes once more on a new connection.
    QCoro::Task<Answer> head(QByteArray target, Headers headers, Clock::time_point deadline);
    // POST of `length` bytes of `file` from its current position. Sending has
    // no limit as long as the connection keeps taking bytes (see
    // kStallLimit); once the body has been handed over, the answer's header
    // must come within `answerLimit`. `progress` gets the body bytes handed over so
    // far. An answer that comes before the body is complete ends the sending.
    // After a complete exchange that the peer keeps alive, the connection
    // stays open for the next file (see reusableFor).
    QCoro::Task<Answer> post(QByteArray target, Headers headers, QFile &file, qint64 length,
                             std::chrono::milliseconds answerLimit, std::function<void(qint64)> progress);
    // Ends the exchange under way, and any later one on this connection,
    // with a failure: the connection is dropped at once, so the television
    // keeps what it has received so far.
    void cancel();

    // The failure text of a cancelled exchange.
    static QString cancelledText();

private:
    QCoro::Task<> _open(std::optional<Clock::time_point> deadline);
    QCoro::Task<> _wait(std::optional<Clock::time_point> deadline);
    QCoro::Task<> _drainBelow(qint64 level);
    void _limitSilence();
    QCoro::Task<Answer> _readAnswer(bool headRequest, std::optional<Clock::time_point> deadline);
    void _writeHead(const char *method, const QByteArray &target, const Headers &headers,
                    std::optional<qint64> contentLength);
    bool _pinMatches() const;
    [[noreturn]] void _fail();

    QString m_host;
    quint16 m_port;
    QString m_pin;
    QSslSocket m_socket;
    QByteArray m_in;
    std::optional<QString> m_failure;
    bool m_reusable = false;
    bool m_cancelled = false;
    // Whether any byte of the current answer has arrived.
    bool m_answerStarted = false;
};
