#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class PinnedTls;

// One HTTP/1.1 connection over TLS to a television for "/v1/file": requests go
// out only after the peer's certificate has matched the pinned fingerprint,
// and a file body is streamed from disk, a piece at a time, through
// OpenSSL into the socket (see PinnedTls), with bounded buffering. Request heads are written by Beast's serializer and answers read
// by Beast's parser.
class PinnedUpload {
public:
    using Clock = std::chrono::steady_clock;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Answer {
        int status = 0;
        std::optional<QByteArray> fileOffset; // the "x-file-offset" header
        std::optional<QByteArray> tailDigest; // the digest of the held file's end, when the television gave one
        std::optional<QByteArray> heldDigest; // the digest of all held bytes, when the television gave one
        bool digestTrailer = false;           // the television takes the digest after the body
        QByteArray body;                      // whole, up to kAnswerBodyLimit; empty otherwise
        QByteArray contentType;               // the body's "content-type"
    };
    // Fields to send after a body, made once its last byte has been handed over.
    using Trailer = std::function<QCoro::Task<Headers>()>;

    // Piece of a body read from disk and encrypted per step: four TLS
    // records, handed to the kernel in one write (see PinnedTls::write),
    // which sends them in a few large packets instead of four small ones.
    // The next piece is read only once the kernel has taken the last one
    // whole, so what waits in user space stays below a piece and the
    // kernel's own send buffer is what keeps the link busy.
    static constexpr qint64 kPiece = 64 * 1024;
    // A kernel that keeps taking pieces never makes the upload wait, and the
    // upload runs on the program's one event loop: after this much it lets
    // the loop have a round (a cancel click, a repaint, the progress).
    static constexpr qint64 kTurnEvery = 64 * 1024;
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
    bool reusableFor(const QString &host, quint16 port, const QString &pin);
    // Open and idle after a complete exchange the peer keeps alive.
    bool idle();
    // Whether the connection now open resumed an earlier one's TLS session.
    bool resumed() const;

    // HEAD; the whole exchange (connecting included) ends by `deadline`. An
    // idle kept-alive connection is used when there is one; when the peer had
    // closed it meanwhile, the HEAD goes once more on a new connection. The
    // answer to this very HEAD sent behind the last POST (see post()) is
    // taken without asking again.
    QCoro::Task<Answer> head(QByteArray target, Headers headers, Clock::time_point deadline);
    // A question that changes nothing on the television, with a short body
    // of its own (a POST of JSON): asked and retried like head(), and
    // answered with its body.
    QCoro::Task<Answer> ask(QByteArray target, Headers headers, QByteArray body, Clock::time_point deadline);
    // GET, asked and retried like head(), answered with its body.
    QCoro::Task<Answer> get(QByteArray target, Headers headers, Clock::time_point deadline);
    // POST of `length` bytes of `file` from its current position. Sending has
    // no limit as long as the connection keeps taking bytes (see
    // kStallLimit); once the body has been handed over, the answer's header
    // must come within `answerLimit`. `progress` gets the body bytes handed over so
    // far. An answer that comes before the body is complete ends the sending.
    // After a complete exchange that the peer keeps alive, the connection
    // stays open for the next file (see reusableFor).
    //
    // With `trailer`, the body goes chunked (each piece one chunk, in one
    // write) and ends with the fields it makes; when it
    // fails, the body is left unfinished and the connection dropped, so
    // that nothing half-checked is taken as complete.
    //
    // `nextHead`: the HEAD the next file will ask, sent right behind the
    // body on the same connection (HTTP/1.1 pipelining). The television
    // takes requests of one connection in order, so it is answered as if
    // asked after this POST's answer, without the round trip in between; its
    // answer is kept for head() when it came whole by `nextHeadLimit` after
    // this POST's answer. Losing it costs nothing but that HEAD asked anew.
    //
    // `handedOver` is called once the whole body (its trailer included) is
    // with the connection, before the answer is awaited: the caller may start
    // the next file's exchange on another connection meanwhile.
    //
    // `turn`: the head goes out at once, asking for a go ("expect:
    // 100-continue"), and the body waits for both the television's go and
    // the end of `turn` (the files before it); a television that refuses the
    // head answers instead, within `answerLimit`, and no byte of the body is
    // sent. A failure escaping `turn` drops the connection, body unsent.
    QCoro::Task<Answer> post(QByteArray target, Headers headers, QFile &file, qint64 length,
                             std::chrono::milliseconds answerLimit, std::function<void(qint64)> progress,
                             Trailer trailer = {}, std::optional<Headers> nextHead = std::nullopt,
                             std::chrono::milliseconds nextHeadLimit = std::chrono::seconds(6),
                             std::function<void()> handedOver = {}, std::function<QCoro::Task<>()> turn = {});
    // Ends the exchange under way, and any later one on this connection,
    // with a failure: the connection is dropped at once, so the television
    // keeps what it has received so far.
    void cancel();

    // The failure text of a cancelled exchange.
    static QString cancelledText();

private:
    // `method` with `body` (POST) or without one (HEAD, GET).
    QCoro::Task<Answer> _ask(const char *method, QByteArray target, Headers headers, std::optional<QByteArray> body,
                             Clock::time_point deadline);
    QCoro::Task<> _open(std::optional<Clock::time_point> deadline);
    QCoro::Task<> _wait(std::optional<Clock::time_point> deadline);
    // Resumes the waiting coroutine, if any, from the event loop.
    void _wake();
    class Woken;
    QCoro::Task<> _drain();
    void _pump();
    bool _live() const;
    void _limitSilence();
    // `more`: another answer follows on the connection (a pipelined request),
    // so bytes after this one are its start, not a stray.
    QCoro::Task<Answer> _readAnswer(bool headRequest, std::optional<Clock::time_point> deadline, bool more = false);
    void _writeHead(const char *method, const QByteArray &target, const Headers &headers,
                    std::optional<qint64> contentLength, bool chunked = false);
    QByteArray _head(const char *method, const QByteArray &target, const Headers &headers,
                     std::optional<qint64> contentLength, bool chunked = false) const;
    // Hands the bytes to the connection; false (the failure kept in
    // m_failure) when it failed.
    bool _send(const char *data, qint64 size);
    [[noreturn]] void _fail();

    QString m_host;
    quint16 m_port;
    QString m_pin;
    QTcpSocket m_socket;
    std::unique_ptr<PinnedTls> m_tls; // after m_socket: it writes into it
    QByteArray m_in;                  // decrypted, not yet parsed
    std::optional<QString> m_failure;
    bool m_reusable = false;
    // The answer to a HEAD pipelined behind the last POST, with what it asked.
    struct KeptHead {
        QByteArray target;
        Headers headers;
        Answer answer;
    };
    std::optional<KeptHead> m_keptHead;
    bool m_cancelled = false;
    // Whether any byte of the current answer has arrived.
    bool m_answerStarted = false;
    // Bytes arrived since they were last read (the socket is unbuffered and
    // says so once); and whether the peer ended the TLS connection.
    bool m_readable = false;
    bool m_ended = false;
    // The one coroutine waiting for the socket (see _wait), and the deadline
    // its wait is bounded by. The socket's signals stay connected to _wake()
    // for the connection's life and the timer is started again only for a
    // new deadline: a folder's files wait a dozen times each.
    std::coroutine_handle<> m_waiter;
    bool m_wakeQueued = false;
    QTimer m_deadlineTimer;
    std::optional<Clock::time_point> m_armedDeadline;
};
