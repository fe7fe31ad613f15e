#include "services/local_network/pinned_upload.h"

#include "domain/app_error.h"
#include "domain/file_digest.h"
#include "domain/file_tail.h"
#include "domain/first_signal.h"
#include "services/local_network/pinned_tls.h"
#include "services/local_network/tv_api_client.h"

#include <QFile>
#include <QNetworkProxy>
#include <QSslError>

#include <cstring>
#include <exception>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace http = boost::beast::http;

PinnedUpload::PinnedUpload(QString host, quint16 port, QString pin)
    : m_host(std::move(host)),
      m_port(port),
      m_pin(std::move(pin))
{
    // Straight to the television on the local network, never through a
    // proxy of the user's settings (see TvApiClient).
    m_socket.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(&m_socket, &QIODevice::readyRead, &m_socket, [this] {
        m_readable = true;
        _wake();
    });
    QObject::connect(&m_socket, &QAbstractSocket::errorOccurred, &m_socket, [this](QAbstractSocket::SocketError) {
        if (!m_failure)
            m_failure = m_socket.errorString();
        _wake();
    });
    // Anything the socket reports (connected, bytes written from its buffer
    // or arrived, closed, failed) wakes the waiter to look again; an abort
    // while connecting emits only stateChanged.
    const auto wake = [this] { _wake(); };
    QObject::connect(&m_socket, &QAbstractSocket::connected, &m_socket, wake);
    QObject::connect(&m_socket, &QIODevice::bytesWritten, &m_socket, wake);
    QObject::connect(&m_socket, &QAbstractSocket::disconnected, &m_socket, wake);
    QObject::connect(&m_socket, &QAbstractSocket::stateChanged, &m_socket, wake);
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setTimerType(Qt::PreciseTimer); // never early: a deadline is checked on waking
    QObject::connect(&m_deadlineTimer, &QTimer::timeout, &m_socket, wake);
}

PinnedUpload::~PinnedUpload()
{
    m_deadlineTimer.disconnect();
    m_socket.disconnect();
    // A connection between two exchanges ends in order, so that the
    // television may still resume its session; one in the middle of an
    // exchange is dropped, and the television keeps what it has so far.
    if (m_reusable && _live()) {
        m_tls->close();
        m_socket.disconnectFromHost();
    }
    m_socket.abort();
}

QString PinnedUpload::cancelledText() { return QStringLiteral("Operation canceled"); }

void PinnedUpload::cancel()
{
    m_cancelled = true;
    // Whatever the kernel still holds for the television is dropped with the
    // connection (a reset instead of an orderly close). Otherwise megabytes
    // of a cancelled file would go on arriving after the user said stop, and
    // a send started again at once would find the television still taking
    // them in and be refused.
    const qintptr descriptor = m_socket.socketDescriptor();
    if (descriptor >= 0) {
        const linger reset{1, 0};
#ifdef Q_OS_WIN
        setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset), sizeof reset);
#else
        setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
#endif
    }
    m_socket.abort();
}

void PinnedUpload::_fail()
{
    if (m_cancelled)
        throw AppError::platform(cancelledText());
    const QString failure = m_failure.value_or(m_socket.errorString());
    m_socket.abort();
    throw AppError::platform(failure);
}

// The awaiter of _wait(): registers the coroutine as the one waiting, and
// forgets it when its frame goes without having been woken.
class PinnedUpload::Woken {
public:
    // The coroutine's promise awaits a copy; only the copy that suspended
    // holds a handle.
    explicit Woken(PinnedUpload &upload) : m_upload(upload) {}
    ~Woken()
    {
        if (m_handle && m_upload.m_waiter == m_handle)
            m_upload.m_waiter = nullptr;
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        m_upload.m_waiter = handle;
    }
    void await_resume() const noexcept {}

private:
    PinnedUpload &m_upload;
    std::coroutine_handle<> m_handle;
};

void PinnedUpload::_wake()
{
    // Resumed from the loop, never inside the signal: the coroutine may
    // abort or destroy the socket. Posted to the socket, so that a wake
    // still queued when this connection is destroyed goes with it.
    if (!m_waiter || m_wakeQueued)
        return;
    m_wakeQueued = true;
    QMetaObject::invokeMethod(
        &m_socket,
        [this] {
            m_wakeQueued = false;
            if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, nullptr))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> PinnedUpload::_wait(std::optional<Clock::time_point> deadline)
{
    if (deadline != m_armedDeadline) {
        m_armedDeadline = deadline;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            m_deadlineTimer.start(std::max(left, std::chrono::milliseconds(0)));
        } else {
            m_deadlineTimer.stop();
        }
    } else if (deadline && !m_deadlineTimer.isActive()) {
        m_deadlineTimer.start(0); // passed already
    }
    Woken woken(*this); // named: see the event loop's notes on GCC 12
    co_await woken;
    if (deadline && Clock::now() >= *deadline) {
        m_socket.abort();
        throw AppError::platform(TvApiClient::timeoutText());
    }
}

QCoro::Task<> PinnedUpload::_open(std::optional<Clock::time_point> deadline)
{
    if (m_cancelled)
        _fail();
    m_tls.reset();
    m_socket.abort();
    m_in.clear();
    m_failure.reset();
    m_reusable = false;
    m_readable = false;
    m_ended = false;

    // Unbuffered: a write goes to the kernel at once (see PinnedTls).
    m_socket.connectToHost(m_host, m_port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    while (m_socket.state() != QAbstractSocket::ConnectedState) {
        if (m_failure || m_socket.state() == QAbstractSocket::UnconnectedState)
            _fail();
        co_await _wait(deadline);
    }
    // Each piece of a body ends in a short TLS record; without this, Nagle's
    // rule holds it back until the peer's delayed acknowledgement.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _limitSilence();

    m_tls = std::make_unique<PinnedTls>(m_socket, m_pin, m_host);
    for (;;) {
        m_readable = false;
        const PinnedTls::Step step = m_tls->handshake();
        if (step == PinnedTls::Step::Done)
            break;
        if (step == PinnedTls::Step::Failed || m_failure || m_socket.state() != QAbstractSocket::ConnectedState) {
            if (m_cancelled)
                _fail();
            // Nothing has been sent: the certificate was refused (or the
            // connection lost) inside the handshake.
            const QString failure = m_tls->pinRefused() ? QSslError(QSslError::CertificateUntrusted).errorString()
                                                        : m_failure.value_or(m_tls->errorString());
            m_socket.abort();
            throw AppError::platform(failure);
        }
        co_await _wait(deadline);
    }
}

bool PinnedUpload::_live() const
{
    return m_tls && !m_ended && !m_failure && m_socket.state() == QAbstractSocket::ConnectedState;
}

void PinnedUpload::_pump()
{
    if (!m_readable || !m_tls)
        return;
    m_readable = false;
    switch (m_tls->read(m_in)) {
    case PinnedTls::Step::Waiting:
        break;
    case PinnedTls::Step::Done:
        m_ended = true;
        break;
    case PinnedTls::Step::Failed:
        if (!m_failure)
            m_failure = m_tls->errorString();
        break;
    }
}

void PinnedUpload::_writeHead(const char *method, const QByteArray &target, const Headers &headers,
                              std::optional<qint64> contentLength, bool chunked)
{
    const QByteArray head = _head(method, target, headers, contentLength, chunked);
    _send(head.constData(), head.size());
}

bool PinnedUpload::_send(const char *data, qint64 size)
{
    if (m_tls->write(data, size))
        return true;
    if (!m_failure)
        m_failure = m_tls->errorString();
    return false;
}

QByteArray PinnedUpload::_head(const char *method, const QByteArray &target, const Headers &headers,
                               std::optional<qint64> contentLength, bool chunked) const
{
    http::request<http::empty_body> request;
    request.method_string(method);
    request.target(std::string_view(target.constData(), size_t(target.size())));
    request.version(11);
    request.set(http::field::host, (m_host + QLatin1Char(':') + QString::number(m_port)).toStdString());
    for (const auto &[name, value] : headers)
        request.set(std::string_view(name.constData(), size_t(name.size())),
                    std::string_view(value.constData(), size_t(value.size())));
    if (contentLength)
        request.content_length(std::uint64_t(*contentLength));
    if (chunked)
        request.set(http::field::transfer_encoding, "chunked");

    http::request_serializer<http::empty_body> serializer(request);
    serializer.split(true);
    QByteArray head;
    boost::beast::error_code error;
    while (!error && !serializer.is_header_done()) {
        serializer.next(error, [&](boost::beast::error_code &, const auto &buffers) {
            for (const auto buffer : boost::beast::buffers_range_ref(buffers))
                head.append(static_cast<const char *>(buffer.data()), qsizetype(buffer.size()));
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return head;
}

QCoro::Task<PinnedUpload::Answer> PinnedUpload::_readAnswer(bool headRequest, std::optional<Clock::time_point> deadline,
                                                            bool more)
{
    // The body of an answer is short JSON; it is read (and dropped) only so
    // that the connection can carry the next request.
    http::response_parser<http::string_body> parser;
    parser.body_limit(kAnswerBodyLimit);
    parser.skip(headRequest); // an answer to HEAD has no body, whatever its length says
    parser.eager(true);
    m_answerStarted = false;
    m_reusable = false;
    bool complete = false;
    for (;;) {
        if (!m_in.isEmpty()) {
            boost::beast::error_code error;
            while (!m_in.isEmpty() && !parser.is_done()) {
                const std::size_t used =
                    parser.put(boost::asio::buffer(m_in.constData(), std::size_t(m_in.size())), error);
                m_in.remove(0, qsizetype(used));
                if (error || used == 0)
                    break;
            }
            if (error && error != http::error::need_more) {
                if (!parser.is_header_done()) {
                    m_socket.abort();
                    throw AppError::platform(QString::fromStdString(error.message()));
                }
                break; // a header was read; only the connection is lost
            }
            complete = parser.is_done();
            // A connection the peer ends needs no more than the header.
            if (complete || (parser.is_header_done() && !parser.keep_alive()))
                break;
        }
        const qsizetype before = m_in.size();
        _pump();
        if (m_in.size() > before) {
            m_answerStarted = true;
            continue;
        }
        if (!_live()) {
            if (parser.is_header_done())
                break;
            _fail();
        }
        if (parser.is_header_done()) {
            // The status is known; a body that does not come in time only
            // costs the connection (_wait drops it).
            bool late = false;
            try {
                co_await _wait(deadline);
            } catch (const AppError &) {
                late = true;
            }
            if (late)
                break;
            continue;
        }
        co_await _wait(deadline);
    }

    Answer answer;
    answer.status = int(parser.get().result_int());
    if (const auto field = parser.get().find("x-file-offset"); field != parser.get().end())
        answer.fileOffset = QByteArray(field->value().data(), qsizetype(field->value().size()));
    if (const auto field = parser.get().find(kTailDigestAnswer); field != parser.get().end())
        answer.tailDigest = QByteArray(field->value().data(), qsizetype(field->value().size()));
    if (const auto field = parser.get().find(kDigestHeader); field != parser.get().end())
        answer.heldDigest = QByteArray(field->value().data(), qsizetype(field->value().size()));
    if (const auto field = parser.get().find(kDigestTrailerOffer); field != parser.get().end())
        answer.digestTrailer = field->value() == std::string_view(kDigestRequestValue);
    if (const auto field = parser.get().find(http::field::content_type); field != parser.get().end())
        answer.contentType = QByteArray(field->value().data(), qsizetype(field->value().size()));
    if (complete)
        answer.body = QByteArray::fromStdString(parser.get().body());
    m_reusable = complete && parser.keep_alive() && (more || m_in.isEmpty()) && _live();
    co_return answer;
}

bool PinnedUpload::resumed() const { return m_tls && m_tls->resumed(); }

bool PinnedUpload::idle()
{
    // What arrived since is read first: TLS's own messages (session
    // tickets) are fine, the peer's goodbye or any stray byte rules the
    // connection out.
    if (!m_reusable)
        return false;
    if (m_socket.bytesAvailable() > 0)
        m_readable = true;
    _pump();
    return _live() && m_in.isEmpty();
}

bool PinnedUpload::reusableFor(const QString &host, quint16 port, const QString &pin)
{
    return idle() && host == m_host && port == m_port && pin == m_pin;
}

QCoro::Task<> PinnedUpload::_drain()
{
    // What the kernel did not take waits in the socket's buffer.
    qint64 before = m_socket.bytesToWrite();
    auto deadline = Clock::now() + kStallLimit;
    while (before > 0) {
        _pump();
        if (!m_in.isEmpty())
            co_return; // the television answered already
        if (!_live())
            _fail();
        co_await _wait(deadline);
        const qint64 now = m_socket.bytesToWrite();
        if (now < before)
            deadline = Clock::now() + kStallLimit;
        before = now;
    }
}

void PinnedUpload::_limitSilence()
{
#ifdef Q_OS_LINUX
    // What the loop cannot see: bytes already in the kernel that the
    // television never acknowledges, and a television that vanishes while
    // the answer is awaited. The kernel ends such a connection after the same
    // silence (probing an idle one every few seconds).
    const int descriptor = int(m_socket.socketDescriptor());
    if (descriptor < 0)
        return;
    const unsigned int silence = unsigned(std::chrono::milliseconds(kStallLimit).count());
    const int on = 1, idle = 10, interval = 5, probes = 4;
    setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &silence, sizeof silence);
    setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

QCoro::Task<PinnedUpload::Answer> PinnedUpload::head(QByteArray target, Headers headers, Clock::time_point deadline)
{
    std::optional<KeptHead> kept = std::exchange(m_keptHead, std::nullopt);
    if (kept && kept->target == target && kept->headers == headers)
        co_return kept->answer;
    Answer answer = co_await _ask("HEAD", std::move(target), std::move(headers), std::nullopt, deadline);
    co_return answer;
}

QCoro::Task<PinnedUpload::Answer> PinnedUpload::get(QByteArray target, Headers headers, Clock::time_point deadline)
{
    Answer answer = co_await _ask("GET", std::move(target), std::move(headers), std::nullopt, deadline);
    co_return answer;
}

QCoro::Task<PinnedUpload::Answer> PinnedUpload::ask(QByteArray target, Headers headers, QByteArray body,
                                                    Clock::time_point deadline)
{
    Answer answer = co_await _ask("POST", std::move(target), std::move(headers), std::move(body), deadline);
    co_return answer;
}

QCoro::Task<PinnedUpload::Answer> PinnedUpload::_ask(const char *method, QByteArray target, Headers headers,
                                                     std::optional<QByteArray> body, Clock::time_point deadline)
{
    m_keptHead.reset();
    // A kept-alive connection may have been closed by the peer just as the
    // request went out; asking again is safe, a question changes nothing.
    bool reused = idle();
    for (;;) {
        if (!reused)
            co_await _open(deadline);
        if (body) {
            QByteArray request = _head(method, target, headers, body->size());
            request += *body;
            _send(request.constData(), request.size());
        } else {
            _writeHead(method, target, headers, std::nullopt);
        }
        std::optional<Answer> answer;
        try {
            Answer got = co_await _readAnswer(std::string_view(method) == "HEAD", deadline);
            answer = got;
        } catch (const AppError &) {
            if (!reused || m_answerStarted || Clock::now() >= deadline)
                throw;
        }
        if (answer)
            co_return *answer;
        reused = false;
    }
}

QCoro::Task<PinnedUpload::Answer>
PinnedUpload::post(QByteArray target, Headers headers, QFile &file, qint64 length,
                   std::chrono::milliseconds answerLimit, std::function<void(qint64)> progress, Trailer trailer,
                   std::optional<Headers> nextHead, std::chrono::milliseconds nextHeadLimit,
                   std::function<void()> handedOver, std::function<QCoro::Task<>()> turn)
{
    m_keptHead.reset();
    // The connection of a HEAD just before is reused when it may be.
    if (!idle())
        co_await _open(Clock::now() + kConnectLimit);
    m_reusable = false;
    const bool chunked = bool(trailer);
    // What is made but not yet handed to the connection: the request's head
    // goes out with the body's first bytes (unless it asks for a go first,
    // below), and the body's last bytes with what follows them (a trailer,
    // the next file's question), so that a small file is one write and one
    // segment instead of four; each write costs both ends a pass through
    // their network stacks.
    if (turn)
        headers.append({QByteArrayLiteral("expect"), QByteArrayLiteral("100-continue")});
    QByteArray pending =
        chunked ? _head("POST", target, headers, std::nullopt, true) : _head("POST", target, headers, length);
    // Asked once before the turn; once more, on a new connection, when the
    // television gave up waiting for the body meanwhile (a turn behind slow
    // bodies can outlast its patience).
    for (int ask = 0; turn && ask < 2; ++ask) {
        if (ask > 0)
            co_await _open(Clock::now() + kConnectLimit);
        if (!_send(pending.constData(), pending.size()))
            _fail();
        Answer go = co_await _readAnswer(false, Clock::now() + answerLimit);
        if (go.status != 100) {
            // Refused before the body: none of it is sent.
            m_reusable = false;
            m_socket.abort();
            if (go.status == 200)
                go.status = 0; // a success for a body that was never sent is none
            co_return go;
        }
        if (ask == 0) {
            std::exception_ptr stopped;
            try {
                QCoro::Task<> waiting = turn();
                co_await std::move(waiting);
            } catch (...) {
                stopped = std::current_exception();
            }
            if (stopped) {
                m_socket.abort();
                std::rethrow_exception(stopped);
            }
        }
        _pump();
        if (m_in.isEmpty() && _live())
            break;
        m_in.clear();
    }
    if (turn)
        pending.clear();

    QByteArray piece(kPiece, Qt::Uninitialized);
    // A chunk is its size in hexadecimal and CRLF, the bytes, CRLF: the
    // bytes are read behind room for the size line, so that the whole chunk
    // is one write.
    constexpr qint64 kSizeLineRoom = 8;
    char *const bytes = piece.data() + (chunked ? kSizeLineRoom : 0);
    const qint64 mostRead = chunked ? kPiece - kSizeLineRoom - 2 : kPiece;
    qint64 sent = 0;
    qint64 sinceTurn = 0;
    while (sent < length) {
        if (m_socket.bytesToWrite() > 0) {
            co_await _drain();
            sinceTurn = 0;
        } else if (sinceTurn >= kTurnEvery) {
            co_await NextTurn(&m_socket);
            sinceTurn = 0;
        }
        _pump();
        if (!m_in.isEmpty())
            break; // answered before the body was complete
        // A dropped connection has nothing left to drain: without this the
        // rest of the file would be read into a dead socket.
        if (m_cancelled || !_live())
            _fail();
        // The first piece leaves room for the head before it, so that the
        // two still go in one write of a piece's size.
        const qint64 room = pending.size() < mostRead / 2 ? mostRead - pending.size() : mostRead;
        const qint64 read = file.read(bytes, std::min(room, length - sent));
        if (read <= 0) {
            m_socket.abort();
            throw AppError::platform(
                file.error() != QFileDevice::NoError
                    ? file.errorString()
                    : QStringLiteral("%1: the file ended before its announced length").arg(file.fileName()));
        }
        const char *out = bytes;
        qint64 outSize = read;
        if (chunked) {
            const QByteArray sizeLine = QByteArray::number(read, 16) + "\r\n";
            out = bytes - sizeLine.size();
            std::memcpy(bytes - sizeLine.size(), sizeLine.constData(), size_t(sizeLine.size()));
            bytes[read] = '\r';
            bytes[read + 1] = '\n';
            outSize = sizeLine.size() + read + 2;
        }
        sent += read;
        sinceTurn += read;
        if (sent == length) {
            // The last piece waits for what follows it.
            pending.append(out, outSize);
            break;
        }
        bool written = false;
        if (pending.isEmpty()) {
            written = _send(out, outSize);
        } else {
            pending.append(out, outSize);
            written = _send(pending.constData(), pending.size());
            pending.clear();
        }
        if (!written)
            _fail();
        if (progress)
            progress(sent);
    }

    // The body is whole once its last byte and, chunked, its end are out.
    bool whole = sent == length && m_in.isEmpty();
    if (chunked && whole) {
        std::optional<Headers> fields;
        std::exception_ptr failure;
        try {
            auto making = trailer();
            Headers made = co_await std::move(making);
            fields = std::move(made);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            m_socket.abort();
            std::rethrow_exception(failure);
        }
        pending += "0\r\n";
        for (const auto &[name, value] : *fields)
            pending += name + ": " + value + "\r\n";
        pending += "\r\n";
    }
    // Only behind a whole body: after an early answer the television ends
    // the connection, and the HEAD would be lost with it.
    const bool pipelined = nextHead && whole && _live() && m_in.isEmpty();
    if (pipelined)
        pending += _head("HEAD", target, *nextHead, std::nullopt);
    if (whole) {
        if (!_send(pending.constData(), pending.size()))
            _fail();
        if (progress && length > 0)
            progress(sent);
    }
    if (whole && handedOver)
        handedOver();
    // Handed over means taken by the connection: what still waits in our
    // buffers is held to the same silence limit.
    if (whole)
        co_await _drain();
    Answer answer = co_await _readAnswer(false, Clock::now() + answerLimit, pipelined);
    if (!whole && answer.status == 200)
        answer.status = 0; // a success for a body that was never complete is none
    if (pipelined && m_reusable) {
        // A HEAD answer that fails or is late only means asking again.
        std::optional<Answer> next;
        try {
            Answer got = co_await _readAnswer(true, Clock::now() + nextHeadLimit);
            next = got;
        } catch (const AppError &) {
            m_reusable = false;
        }
        if (next && m_reusable)
            m_keptHead = KeptHead{target, *nextHead, *next};
        else
            m_reusable = false;
    }
    if (!whole || !m_reusable) {
        m_reusable = false;
        m_socket.abort();
    }
    co_return answer;
}
