#pragma once

#include "domain/models.h"
#include "receiver/byte_stream.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

// One request as the router sees it. Header names are lower case.
struct HttpRequest {
    QByteArray method;
    QByteArray path; // the target without its query
    QHash<QByteArray, QByteArray> headers;
    QString peerAddress;  // "unknown" when the connection gives none
    QString localAddress; // the address the peer reached us at; empty when unknown
    std::optional<quint64> contentLength;

    std::optional<QByteArray> header(const char *name) const;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// An answer whose bytes do not change between requests, rendered once: the
// same bytes respond() would write, for a connection that stays open and for
// one that closes after it.
struct PreparedAnswer {
    QByteArray open;
    QByteArray closing;
    qsizetype openHead = 0; // where the body starts in `open` …
    qsizetype closingHead = 0; // … and in `closing`
};

// The bytes of one connection cut into one request: its head, then the pieces
// of its body as they arrive, by Beast's parser. Knows nothing of sockets: the
// connection feeds it what it reads, and so does the fuzzer.
class HttpRequestReader {
public:
    HttpRequestReader();
    ~HttpRequestReader();

    // Parses what it can of `in` and removes what it used; stops after the
    // head so that the caller can look at it, and at the end of the request
    // (what follows belongs to the next one). Throws AppError (platform) on
    // bytes that are not an HTTP/1.1 request within the bounds.
    void feed(QByteArray &in);
    bool headerDone() const;
    // The head, once headerDone(); from then on body bytes are handed out as
    // soon as they arrive.
    HttpRequest takeRequest();
    // The body bytes parsed so far and not yet taken.
    QByteArray takeBody();
    // The whole request, body included, has been parsed.
    bool done() const;
    // A field sent after a chunked body (`name` in lower case), once done().
    std::optional<QByteArray> trailer(const char *name) const;
    bool keepAlive() const;

private:
    class Parser;
    std::unique_ptr<Parser> m_parser;
};

// Serves HTTP/1.1 requests, one after the other, on one connection (TLS, or
// plain for the phone page). Requests are parsed by Beast's parser fed from
// the stream; bodies are handed
// out piece by piece as they arrive, so nothing forces a whole body into
// memory, and the socket is only read when someone wants more.
class HttpConnection : public QObject {
    Q_OBJECT

public:
    // A connection that sends nothing for this long is closed.
    static constexpr std::chrono::seconds kIdleLimit{120};
    // A request head must be whole this long after its first byte (a peer
    // trickling bytes would otherwise hold its connection for ever); until
    // the router trusts the request, its body must arrive by then too.
    static constexpr std::chrono::seconds kHeadLimit{10};
    // Beast's default header bound, kept explicit.
    static constexpr std::uint32_t kHeaderLimit = 16 * 1024;
    // Bytes read from the socket per step; also its read buffer bound.
    static constexpr qint64 kReadChunk = 256 * 1024;
    // Read without a wait for the socket, after this much the loop gets a
    // round of its own before more is read.
    static constexpr qint64 kTurnAfter = 256 * 1024;

    // Serves a stream that stays its owner's (the server's).
    explicit HttpConnection(ByteStream *stream, QObject *parent = nullptr);
    // Serves plain HTTP on a Qt socket (one that never starts encryption).
    explicit HttpConnection(QSslSocket *socket, QObject *parent = nullptr);
    ~HttpConnection() override;

    // Waits for the next request's header. False when the connection ended,
    // idled out or sent something that is not HTTP (then it is answered 400).
    QCoro::Task<bool> readRequest(HttpRequest &request);
    // The next piece of the current request's body; nullopt after its end.
    // Throws AppError (platform) when the connection breaks or idles out.
    // A client that asked for it ("expect: 100-continue") is told to send
    // the body first, unless acceptBody() did so already.
    QCoro::Task<std::optional<QByteArray>> readBodyPiece();
    // Tells a client that waits for it ("expect: 100-continue") that its
    // request's head was accepted and the body may come; otherwise nothing.
    void acceptBody();
    // A field of the current request's trailer (`name` in lower case), once
    // its body has ended.
    std::optional<QByteArray> trailer(const char *name) const;

    // Reads and drops what is left of the current body, within bounds (at
    // most `limit` bytes, and for no longer than `within` when given), so
    // that a client still sending can read an early answer before the close.
    QCoro::Task<> drainBody(qint64 limit, std::optional<std::chrono::milliseconds> within = std::nullopt);

    // Writes a whole answer. For HEAD pass no body; a content length may be
    // given in `headers` then.
    void respond(int status, const HttpHeaders &headers, const QByteArray &body);
    // Writes a whole JSON answer: compact, UTF-8, "application/json; charset=utf-8".
    void respondJson(int status, const Json &object);
    // Writes an answer rendered before by prepareJson().
    void respond(const PreparedAnswer &answer);
    static PreparedAnswer prepareJson(int status, const Json &object);
    bool responded() const { return m_responded; }
    // Whether the next request may follow on this connection.
    bool reusable() const;
    bool isOpen() const;
    void close();
    // Drops the connection at once, unsent data and all; whoever waits on it
    // wakes with a broken connection.
    void abort();

    // The router found the request authenticated: its body may take its time,
    // and what is left of it after an early answer is read off before the
    // close. An untrusted request's leftovers are not worth reading.
    void trust();
    bool trusted() const { return m_trusted; }

private:
    class Activity;

    QCoro::Task<bool> fill();
    bool deadlinePassed() const;
    // Whether the answer about to be written ends the connection.
    bool closesAfterAnswer() const;
    void beginAnswer();
    void attach(ByteStream *stream);
    static QByteArray renderHead(int status, const HttpHeaders &headers, qsizetype bodySize, bool closing);
    static QByteArray jsonBody(const Json &object);
    // The one wait of fill(): woken by the socket or by the time limit;
    // `here` resumes it at once instead of from the loop.
    void wake(bool signalled, bool here = false);
    void onWaitTimer();

    // For a Qt socket: its stream, owned here.
    std::unique_ptr<SocketStream> m_ownStream;
    QPointer<ByteStream> m_stream;
    // Worked out once: a connection's ends do not move.
    std::optional<QString> m_peerText;
    QString m_localText;
    // fill()'s wait. The socket's signals stay connected and the timer is
    // armed lazily (it re-arms itself for a later limit when it fires), so a
    // request costs neither connections nor timer registrations.
    std::coroutine_handle<> m_waiter;
    bool m_signalled = false;
    QTimer m_waitTimer;
    std::chrono::steady_clock::time_point m_waitUntil;
    std::chrono::steady_clock::time_point m_timerDue;
    std::unique_ptr<HttpRequestReader> m_reader;
    // When the current request must be whole; none once it is trusted.
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    bool m_trusted = false;
    QByteArray m_in;
    bool m_responded = false;
    bool m_continueSent = false;
    bool m_expectContinue = false;
    bool m_broken = false;
    qint64 m_readSinceTurn = 0; // bytes read since the loop last ran
    bool m_keepAlive = true;
    bool m_head = false;
};
