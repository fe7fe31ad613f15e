#include "receiver/http_connection.h"

#include "domain/app_error.h"
#include "domain/first_signal.h"
#include "domain/logging.h"

#include <limits>
#include <sstream>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

namespace http = boost::beast::http;

std::optional<QByteArray> HttpRequest::header(const char *name) const
{
    auto it = headers.constFind(QByteArray(name));
    if (it == headers.constEnd())
        return std::nullopt;
    return *it;
}

// Collects the header into an HttpRequest and the body pieces into a queue.
class HttpRequestReader::Parser final : public http::basic_parser<true> {
public:
    HttpRequest request;
    QByteArray body;
    // Fields after a chunked body; lower-case names.
    QHash<QByteArray, QByteArray> trailers;
    bool headerDone = false;
    // The bytes of the feed under way: the body pieces in them are gathered
    // into one buffer of that size, so that it is allocated once and never
    // grows (a growing buffer copies what it holds at every step).
    std::size_t feeding = 0;

    Parser()
    {
        header_limit(HttpConnection::kHeaderLimit);
        // Bodies are bounded by whoever reads them (JSON bodies) or streamed
        // to disk (files); the parser itself never holds one. (Beast 1.74
        // treats an empty optional as a limit of zero, so give the maximum.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

private:
    void on_request_impl(http::verb, std::string_view method, std::string_view target, int,
                         boost::beast::error_code &) override
    {
        request.method = QByteArray(method.data(), qsizetype(method.size()));
        const auto query = target.find('?');
        const std::string_view path = query == std::string_view::npos ? target : target.substr(0, query);
        request.path = QByteArray(path.data(), qsizetype(path.size()));
    }
    void on_response_impl(int, std::string_view, int, boost::beast::error_code &) override {}
    void on_field_impl(http::field, std::string_view name, std::string_view value, boost::beast::error_code &) override
    {
        (headerDone ? trailers : request.headers)
            .insert(QByteArray(name.data(), qsizetype(name.size())).toLower(),
                    QByteArray(value.data(), qsizetype(value.size())));
    }
    void on_header_impl(boost::beast::error_code &) override
    {
        headerDone = true;
        if (auto length = content_length())
            request.contentLength = *length;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t> &, boost::beast::error_code &) override {}
    std::size_t on_body_impl(std::string_view piece, boost::beast::error_code &) override
    {
        gather(piece);
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, std::string_view piece, boost::beast::error_code &) override
    {
        gather(piece);
        return piece.size();
    }
    void gather(std::string_view piece)
    {
        if (body.isEmpty())
            body.reserve(qsizetype(std::max(feeding, piece.size())));
        body.append(piece.data(), qsizetype(piece.size()));
    }
    void on_finish_impl(boost::beast::error_code &) override {}
};

HttpRequestReader::HttpRequestReader() : m_parser(std::make_unique<Parser>()) {}

HttpRequestReader::~HttpRequestReader() = default;

bool HttpRequestReader::headerDone() const { return m_parser->headerDone; }

bool HttpRequestReader::done() const { return m_parser->is_done(); }

bool HttpRequestReader::keepAlive() const { return m_parser->keep_alive(); }

QByteArray HttpRequestReader::takeBody() { return std::exchange(m_parser->body, QByteArray()); }

std::optional<QByteArray> HttpRequestReader::trailer(const char *name) const
{
    const auto it = m_parser->trailers.constFind(QByteArray(name));
    if (!m_parser->is_done() || it == m_parser->trailers.constEnd())
        return std::nullopt;
    return *it;
}

HttpRequest HttpRequestReader::takeRequest()
{
    // From here on the parser hands out body bytes as soon as they arrive.
    m_parser->eager(true);
    return std::move(m_parser->request);
}

void HttpRequestReader::feed(QByteArray &in)
{
    boost::beast::error_code ec;
    m_parser->feeding = std::size_t(in.size());
    while (!in.isEmpty() && !m_parser->is_done()) {
        const std::size_t used = m_parser->put(boost::asio::const_buffer(in.constData(), std::size_t(in.size())), ec);
        in.remove(0, qsizetype(used));
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec)
            throw AppError::platform(QString::fromStdString(ec.message()));
        if (used == 0)
            break;
        if (m_parser->headerDone && !m_parser->eager())
            return; // the caller looks at the head first
    }
}

HttpConnection::HttpConnection(ByteStream *stream, QObject *parent) : QObject(parent) { attach(stream); }

HttpConnection::HttpConnection(QSslSocket *socket, QObject *parent)
    : QObject(parent),
      m_ownStream(std::make_unique<SocketStream>(socket, kReadChunk))
{
    attach(m_ownStream.get());
}

void HttpConnection::attach(ByteStream *stream)
{
    m_stream = stream;
    // Connected once for the connection's life: a wait per request used to
    // make and break these (and a timer) every time, a good part of what a
    // small request cost the loop.
    // Bytes that arrived are taken in the stream's own signal: the request
    // is answered (and its answer sent) right there, ahead of whatever else
    // this turn of the loop holds, such as a burst of TLS handshakes of new
    // connections, each a millisecond or more of work. Queued, it would wait
    // behind all of them. The end of a connection is still taken from the
    // loop, once the stream is done with it.
    connect(stream, &ByteStream::readable, this, [this] { wake(true, true); });
    const auto woken = [this] { wake(true); };
    connect(stream, &ByteStream::ended, this, woken);
    connect(stream, &QObject::destroyed, this, woken);
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &HttpConnection::onWaitTimer);
}

HttpConnection::~HttpConnection() { close(); }

bool HttpConnection::isOpen() const { return m_stream && m_stream->isOpen() && !m_broken; }

void HttpConnection::close()
{
    if (ByteStream *stream = m_stream) {
        m_stream.clear();
        stream->close();
    }
}

void HttpConnection::abort()
{
    m_broken = true;
    // The last thing done here: waking the reader may end this connection.
    if (ByteStream *stream = m_stream)
        stream->abort();
}

bool HttpConnection::deadlinePassed() const { return m_deadline && FirstSignal::Clock::now() >= *m_deadline; }

std::optional<QByteArray> HttpConnection::trailer(const char *name) const
{
    return m_reader ? m_reader->trailer(name) : std::nullopt;
}

bool HttpConnection::reusable() const { return isOpen() && m_keepAlive && m_reader && m_reader->done(); }

void HttpConnection::trust()
{
    m_trusted = true;
    m_deadline.reset();
}

// fill()'s wait: resumed inside the socket's readyRead (see the constructor),
// else from the event loop.
class HttpConnection::Activity {
public:
    Activity(HttpConnection &connection, FirstSignal::Clock::time_point until) : m_connection(connection), m_until(until)
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        HttpConnection &c = m_connection;
        c.m_waiter = handle;
        c.m_signalled = false;
        c.m_waitUntil = m_until;
        // The timer is only moved for an earlier limit; a later one is
        // caught when it fires.
        if (!c.m_waitTimer.isActive() || m_until < c.m_timerDue) {
            c.m_timerDue = m_until;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_until - FirstSignal::Clock::now());
            c.m_waitTimer.start(std::max(left, std::chrono::milliseconds(0)));
        }
    }
    bool await_resume() const noexcept { return m_connection.m_signalled; }

private:
    HttpConnection &m_connection;
    FirstSignal::Clock::time_point m_until;
};

void HttpConnection::wake(bool signalled, bool here)
{
    if (!m_waiter)
        return;
    m_signalled = signalled;
    const std::coroutine_handle<> handle = std::exchange(m_waiter, {});
    if (here) {
        // The last use of `this`: the request may end the connection, and
        // this object with it, before resume() returns.
        handle.resume();
        return;
    }
    QMetaObject::invokeMethod(
        this, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

void HttpConnection::onWaitTimer()
{
    if (!m_waiter)
        return; // nobody waits; the next wait arms it again
    const auto now = FirstSignal::Clock::now();
    if (now < m_waitUntil) {
        m_timerDue = m_waitUntil;
        m_waitTimer.start(std::chrono::ceil<std::chrono::milliseconds>(m_waitUntil - now));
        return;
    }
    wake(false);
}

// Waits until the stream has bytes (or already had), moving them into m_in.
QCoro::Task<bool> HttpConnection::fill()
{
    if (deadlinePassed())
        co_return false;
    while (m_stream) {
        // A body that keeps coming finds more in the socket at every read:
        // without a turn of the loop now and then, every other connection
        // (a folder's next file being asked about on its own connection
        // above all) would wait until this body's last byte is in.
        if (m_readSinceTurn >= kTurnAfter) {
            m_readSinceTurn = 0;
            co_await NextTurn(this);
            if (!m_stream)
                break;
        }
        const qsizetype before = m_in.size();
        const ByteStream::Read read = m_stream->readInto(m_in, kReadChunk);
        if (read == ByteStream::Read::Some) {
            m_readSinceTurn += m_in.size() - before;
            co_return true;
        }
        if (read == ByteStream::Read::Ended)
            co_return false;
        m_readSinceTurn = 0;
        // Whichever comes first: the idle limit or the request's deadline.
        FirstSignal::Clock::time_point until = FirstSignal::Clock::now() + kIdleLimit;
        if (m_deadline)
            until = std::min(until, *m_deadline);
        // Named first: GCC 12 mishandles such temporaries inside `co_await`.
        Activity activity(*this, until);
        const bool woke = co_await activity;
        if (!woke) {
            qCDebug(lcServer) << (deadlinePassed() ? "request not whole in time; closing its connection"
                                                   : "connection idle; closing it");
            co_return false;
        }
    }
    co_return false;
}

QCoro::Task<bool> HttpConnection::readRequest(HttpRequest &request)
{
    m_reader = std::make_unique<HttpRequestReader>();
    m_responded = false;
    m_continueSent = false;
    m_trusted = false;
    m_deadline.reset();
    // A peer that sends requests without reading the answers gets no more
    // of them answered until it takes some (the stream cuts it off when it
    // takes none for too long).
    while (m_stream && m_stream->congested()) {
        Activity activity(*this, FirstSignal::Clock::now() + kIdleLimit);
        const bool woke = co_await activity;
        if (!woke || !isOpen())
            co_return false;
    }
    try {
        while (true) {
            if (!m_in.isEmpty()) {
                // The clock starts with the first byte (which may have come
                // with the previous request), not with the wait before it.
                if (!m_deadline)
                    m_deadline = FirstSignal::Clock::now() + kHeadLimit;
                m_reader->feed(m_in);
            }
            if (m_reader->headerDone())
                break;
            // Kept in a variable first: GCC 12 resumes a dead coroutine for
            // `if (co_await …) co_return`.
            const bool filled = co_await fill();
            if (!filled)
                co_return false;
        }
    } catch (const AppError &error) {
        // Not HTTP: answered 400 and the connection ends.
        qCDebug(lcServer) << "request not understood:" << error.message();
        m_keepAlive = false;
        respond(400, {}, {});
        co_return false;
    }
    m_keepAlive = m_reader->keepAlive();
    request = m_reader->takeRequest();
    m_head = request.method == "HEAD";
    if (m_stream && !m_peerText) {
        const QHostAddress peer = m_stream->peerAddress();
        bool isV4 = false;
        const quint32 v4 = peer.toIPv4Address(&isV4);
        m_peerText = peer.isNull() ? QStringLiteral("unknown") : (isV4 ? QHostAddress(v4).toString() : peer.toString());
        const quint32 local = m_stream->localAddress().toIPv4Address(&isV4);
        if (isV4)
            m_localText = QHostAddress(local).toString();
    }
    if (m_peerText) {
        request.peerAddress = *m_peerText;
        request.localAddress = m_localText;
    }
    const auto expect = request.header("expect");
    m_expectContinue = expect && expect->trimmed().toLower() == "100-continue";
    co_return true;
}

void HttpConnection::acceptBody()
{
    if (m_expectContinue && !m_continueSent && !m_responded && m_stream && !m_reader->done()) {
        static const QByteArray kContinue("HTTP/1.1 100 Continue\r\n\r\n");
        m_stream->write(kContinue);
        m_continueSent = true;
    }
}

QCoro::Task<std::optional<QByteArray>> HttpConnection::readBodyPiece()
{
    acceptBody();
    while (true) {
        QByteArray piece = m_reader->takeBody();
        if (!piece.isEmpty())
            co_return piece;
        if (m_reader->done())
            co_return std::nullopt;
        if (!m_in.isEmpty()) {
            const qsizetype before = m_in.size();
            m_reader->feed(m_in);
            if (m_reader->done() || m_in.size() != before)
                continue;
        }
        const bool filled = co_await fill();
        if (!filled) {
            m_broken = true;
            const QString broken = m_stream ? m_stream->errorString() : QString();
            const QString reason = !broken.isEmpty() ? broken
                                   : deadlinePassed()
                                       ? QStringLiteral("The request did not arrive in time")
                                       : QStringLiteral("Connection closed before the request body ended");
            throw AppError::platform(reason);
        }
    }
}

QCoro::Task<> HttpConnection::drainBody(qint64 limit, std::optional<std::chrono::milliseconds> within)
{
    if (within) {
        const auto until = std::chrono::steady_clock::now() + *within;
        m_deadline = m_deadline ? std::min(*m_deadline, until) : until;
    }
    qint64 dropped = 0;
    try {
        while (isOpen() && m_reader && !m_reader->done() && dropped < limit) {
            auto piece = co_await readBodyPiece();
            if (!piece)
                break;
            dropped += piece->size();
        }
    } catch (const AppError &error) {
        // The connection ended meanwhile; nothing left to drop.
        qCDebug(lcServer) << "connection ended while an answered body was dropped:" << error.message();
    }
}

namespace {

const HttpHeaders kJsonHeaders{{"content-type", "application/json; charset=utf-8"}};

} // namespace

QByteArray HttpConnection::jsonBody(const Json &object)
{
    // Error texts may carry bytes from the request; they are replaced, never
    // allowed to break the answer.
    const std::string body = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(body.data(), qsizetype(body.size()));
}

void HttpConnection::respondJson(int status, const Json &object) { respond(status, kJsonHeaders, jsonBody(object)); }

PreparedAnswer HttpConnection::prepareJson(int status, const Json &object)
{
    const QByteArray body = jsonBody(object);
    PreparedAnswer answer;
    answer.open = renderHead(status, kJsonHeaders, body.size(), false);
    answer.openHead = answer.open.size();
    answer.open.append(body);
    answer.closing = renderHead(status, kJsonHeaders, body.size(), true);
    answer.closingHead = answer.closing.size();
    answer.closing.append(body);
    return answer;
}

QByteArray HttpConnection::renderHead(int status, const HttpHeaders &headers, qsizetype bodySize, bool closing)
{
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(status));
    bool hasLength = false;
    for (const auto &[name, value] : headers) {
        head.set(std::string_view(name.constData(), std::size_t(name.size())),
                 std::string_view(value.constData(), std::size_t(value.size())));
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    if (!hasLength)
        head.set(http::field::content_length, std::to_string(bodySize));
    if (closing)
        head.set(http::field::connection, "close");

    std::ostringstream text;
    text << head.base();
    const std::string header = text.str();
    return QByteArray(header.data(), qsizetype(header.size()));
}

void HttpConnection::beginAnswer()
{
    if (!m_stream || m_responded)
        throw AppError::state(QStringLiteral("the answer has already been sent"));
    m_responded = true;
}

bool HttpConnection::closesAfterAnswer() const
{
    // An answer given before the body was read ends the connection: what is
    // left of that body cannot be told apart from a next request.
    const bool bodyPending = m_reader && !m_reader->done();
    return !m_keepAlive || bodyPending;
}

void HttpConnection::respond(int status, const HttpHeaders &headers, const QByteArray &body)
{
    beginAnswer();
    const bool closing = closesAfterAnswer();
    QByteArray bytes = renderHead(status, headers, body.size(), closing);
    // An answer to HEAD announces its length but never carries the bytes:
    // they would be read as the start of the next answer.
    const bool withBody = !body.isEmpty() && !m_head;
    // A small answer goes out as one piece (one record, one segment); a
    // large body is handed on as it is, without a copy.
    constexpr qsizetype kJoinBelow = 16 * 1024;
    if (withBody && body.size() < kJoinBelow)
        bytes.append(body);
    if (closing)
        m_keepAlive = false;
    m_stream->write(bytes);
    if (withBody && body.size() >= kJoinBelow && m_stream)
        m_stream->write(body);
}

void HttpConnection::respond(const PreparedAnswer &answer)
{
    beginAnswer();
    const bool closing = closesAfterAnswer();
    const QByteArray &bytes = closing ? answer.closing : answer.open;
    if (closing)
        m_keepAlive = false;
    // Written as one shared array: nothing is copied on the way.
    if (m_head)
        m_stream->write(bytes.left(closing ? answer.closingHead : answer.openHead));
    else
        m_stream->write(bytes);
}
