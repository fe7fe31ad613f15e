#include "receiver/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The text Qt's sockets gave for a peer's close; the file receiver reports it.
const QString kRemoteClosed = QStringLiteral("The remote host closed the connection");

TlsStream *streamOf(BIO *bio) { return static_cast<TlsStream *>(BIO_get_data(bio)); }

// A BIO of our own on the descriptor rather than OpenSSL's socket BIO: its
// write() raises SIGPIPE on a connection the peer has reset, which would end
// the television; send() is told not to.
int bioWrite(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    const int sent = streamOf(bio)->send(data, size);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return sent;
}

int bioRead(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    const int got = streamOf(bio)->receive(data, size);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    return got;
}

long bioControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing waits in this BIO
    case BIO_CTRL_EOF:
        return streamOf(bio)->peerClosed() ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *descriptorMethod()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "receiver socket");
        BIO_meth_set_write(made, bioWrite);
        BIO_meth_set_read(made, bioRead);
        BIO_meth_set_ctrl(made, bioControl);
        BIO_meth_set_create(made, bioCreate);
        return made;
    }();
    return method;
}

QHostAddress addressOf(int descriptor, bool peer)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto *address = reinterpret_cast<sockaddr *>(&storage);
    if ((peer ? ::getpeername(descriptor, address, &length) : ::getsockname(descriptor, address, &length)) != 0)
        return QHostAddress();
    return QHostAddress(address);
}

QString openSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// One TLS record's payload at most: SSL_read hands out no more per call.
constexpr qsizetype kRecordPayload = 16 * 1024;
// Reads up to this much look like requests rather than a body streaming in.
constexpr qint64 kSmallRead = 16 * 1024;

} // namespace

TlsStream::TlsStream(qintptr descriptor, ssl_ctx_st *context, QObject *parent)
    : ByteStream(parent),
      m_descriptor(int(descriptor)),
      m_ssl(SSL_new(context), SSL_free),
      m_readNotifier(QSocketNotifier::Read),
      m_writeNotifier(QSocketNotifier::Write)
{
    // Made off: each change of a notifier costs the loop a wake-up.
    m_readNotifier.setSocket(descriptor);
    m_writeNotifier.setSocket(descriptor);
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &TlsStream::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &TlsStream::onWritable);
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this,
            [this] { end(QStringLiteral("The TLS handshake did not end in time")); });
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] { end(QStringLiteral("The peer took no data in time")); });

    const int flags = ::fcntl(m_descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK);
    // Every answer is written whole; Nagle's rule would only hold a short one
    // back until the client's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Worked out once: a connection's ends do not move.
    m_peer = addressOf(m_descriptor, true);
    m_local = addressOf(m_descriptor, false);

    BIO *bio = m_ssl ? BIO_new(descriptorMethod()) : nullptr;
    if (!bio) {
        m_error = openSslError();
        m_ssl.reset();
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(m_ssl.get(), bio, bio);
    SSL_set_accept_state(m_ssl.get());
}

TlsStream::~TlsStream()
{
    // The notifiers go before the descriptor they watch.
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_ssl.reset();
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

int TlsStream::receive(char *data, int size)
{
    const ssize_t got = ::recv(m_descriptor, data, std::size_t(size), 0);
    m_shortRead = got > 0 && got < size;
    if (got == 0)
        m_peerClosed = true;
    else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_errno = errno;
    return int(got);
}

int TlsStream::send(const char *data, int size)
{
    const ssize_t sent = ::send(m_descriptor, data, std::size_t(size), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_errno = errno;
    return int(sent);
}

bool TlsStream::sessionReused() const { return m_ssl && SSL_session_reused(m_ssl.get()) == 1; }

void TlsStream::startHandshake(std::chrono::milliseconds limit)
{
    if (m_phase != Phase::idle)
        return;
    if (!m_ssl) {
        end(m_error.isEmpty() ? QStringLiteral("TLS is not available") : m_error);
        return;
    }
    m_phase = Phase::handshake;
    m_handshakeTimer.start(limit);
    // The client's hello has usually come with the connection: answered now.
    continueHandshake();
}

void TlsStream::continueHandshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl.get());
    if (result == 1) {
        m_phase = Phase::open;
        m_handshakeTimer.stop();
        // Kept on while open: the reader is resumed from it, and turning a
        // notifier off and on costs the loop a wake-up each time.
        m_readNotifier.setEnabled(true);
        m_writeNotifier.setEnabled(false);
        Q_EMIT encrypted();
        return;
    }
    switch (SSL_get_error(m_ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
        m_readNotifier.setEnabled(true);
        m_writeNotifier.setEnabled(false);
        return;
    case SSL_ERROR_WANT_WRITE:
        m_readNotifier.setEnabled(false);
        m_writeNotifier.setEnabled(true);
        return;
    default:
        end(failure(result));
    }
}

QString TlsStream::failure(int result)
{
    const int reason = SSL_get_error(m_ssl.get(), result);
    QString text = openSslError();
    if (reason == SSL_ERROR_ZERO_RETURN || m_peerClosed || m_errno == ECONNRESET || m_errno == EPIPE)
        return kRemoteClosed;
    if (!text.isEmpty())
        return text;
    if (m_errno != 0)
        return QString::fromLocal8Bit(std::strerror(m_errno));
    return QStringLiteral("TLS connection failed");
}

void TlsStream::onReadable()
{
    if (m_phase == Phase::handshake) {
        continueHandshake();
        return;
    }
    if (m_phase != Phase::open) {
        m_readNotifier.setEnabled(false);
        return;
    }
    m_readTaken = false;
    Q_EMIT readable();
    // Nobody took the bytes (the reader is busy elsewhere, say with the
    // disk): the notifier would only fire again and again until it asks.
    if (!m_readTaken && m_phase == Phase::open)
        m_readNotifier.setEnabled(false);
}

bool TlsStream::congested()
{
    if (m_phase != Phase::open || m_pendingBytes <= kPendingLimit)
        return false;
    // The peer takes no answers: its next requests stay with it.
    m_readAwaitsWrite = true;
    m_readNotifier.setEnabled(false);
    return true;
}

ByteStream::Read TlsStream::readInto(QByteArray &into, qint64 max)
{
    m_readTaken = true;
    if (m_phase != Phase::open)
        return m_phase == Phase::ended ? Read::Ended : Read::Waiting;
    if (congested())
        return Read::Waiting;
    if (std::exchange(m_skipNextRead, false) && SSL_has_pending(m_ssl.get()) == 0) {
        // Whatever came since wakes the notifier at the loop's next look.
        m_readNotifier.setEnabled(true);
        return Read::Waiting;
    }
    qint64 got = 0;
    ERR_clear_error();
    while (got < max) {
        const qsizetype start = into.size();
        const qsizetype want = qsizetype(std::min<qint64>(max - got, kRecordPayload));
        into.resize(start + want);
        const int read = SSL_read(m_ssl.get(), into.data() + start, int(want));
        into.resize(start + std::max(read, 0));
        if (read > 0) {
            got += read;
            // A request's worth: the peer now waits for the answer. Not
            // after a large read (an upload): more has likely come while it
            // is written to disk, and a receive costs less than the loop's
            // wait for the socket.
            if (m_shortRead && got < kSmallRead && SSL_has_pending(m_ssl.get()) == 0) {
                m_skipNextRead = true;
                return Read::Some;
            }
            continue;
        }
        switch (SSL_get_error(m_ssl.get(), read)) {
        case SSL_ERROR_WANT_READ:
            if (!m_readNotifier.isEnabled())
                m_readNotifier.setEnabled(true);
            return got > 0 ? Read::Some : Read::Waiting;
        case SSL_ERROR_WANT_WRITE:
            // OpenSSL has bytes of its own to send first (a key update).
            m_readAwaitsWrite = true;
            m_writeNotifier.setEnabled(true);
            return got > 0 ? Read::Some : Read::Waiting;
        case SSL_ERROR_ZERO_RETURN:
            m_peerClosed = true;
            end(kRemoteClosed);
            return got > 0 ? Read::Some : Read::Ended;
        default:
            end(failure(read));
            return got > 0 ? Read::Some : Read::Ended;
        }
    }
    return Read::Some;
}

qsizetype TlsStream::writeSome(const char *data, qsizetype size)
{
    qsizetype done = 0;
    ERR_clear_error();
    while (done < size) {
        const int piece = int(std::min<qsizetype>(size - done, 1 << 30));
        const int written = SSL_write(m_ssl.get(), data + done, piece);
        if (written > 0) {
            done += written;
            continue;
        }
        const int reason = SSL_get_error(m_ssl.get(), written);
        if (reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ)
            return done;
        end(failure(written));
        return -1;
    }
    return done;
}

void TlsStream::write(const QByteArray &bytes)
{
    if (m_phase != Phase::open || bytes.isEmpty())
        return;
    if (!m_pending.isEmpty()) {
        m_pending.append(bytes);
        m_pendingBytes += bytes.size();
        return;
    }
    const qsizetype written = writeSome(bytes.constData(), bytes.size());
    if (written < 0 || written == bytes.size())
        return;
    // The rest goes when the kernel takes more; OpenSSL is told the same
    // bytes again then (partial writes, moving buffer allowed).
    m_pending.append(bytes);
    m_pendingOffset = written;
    m_pendingBytes = bytes.size() - written;
    m_writeNotifier.setEnabled(true);
    m_stallTimer.start(kStallLimit);
}

void TlsStream::writePending()
{
    while (!m_pending.isEmpty() && m_phase == Phase::open) {
        const QByteArray &first = m_pending.first();
        const qsizetype left = first.size() - m_pendingOffset;
        const qsizetype written = writeSome(first.constData() + m_pendingOffset, left);
        if (written < 0)
            return;
        if (written > 0)
            m_stallTimer.start(kStallLimit);
        m_pendingBytes -= written;
        if (written < left) {
            m_pendingOffset += written;
            return;
        }
        m_pending.removeFirst();
        m_pendingOffset = 0;
    }
}

void TlsStream::onWritable()
{
    if (m_phase == Phase::handshake) {
        continueHandshake();
        return;
    }
    writePending();
    if (m_phase != Phase::open) {
        m_writeNotifier.setEnabled(false);
        return;
    }
    if (m_pending.isEmpty()) {
        m_writeNotifier.setEnabled(false);
        m_stallTimer.stop();
    }
    if (m_readAwaitsWrite && m_pendingBytes <= kPendingLimit) {
        m_readAwaitsWrite = false;
        if (!m_readNotifier.isEnabled())
            m_readNotifier.setEnabled(true);
        Q_EMIT readable();
    }
}

void TlsStream::end(const QString &reason)
{
    if (m_phase == Phase::ended)
        return;
    m_phase = Phase::ended;
    if (m_error.isEmpty())
        m_error = reason;
    m_handshakeTimer.stop();
    m_stallTimer.stop();
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_pending.clear();
    m_pendingBytes = 0;
    m_pendingOffset = 0;
    Q_EMIT ended();
}

void TlsStream::close()
{
    if (m_phase == Phase::open) {
        // What the kernel takes now, then TLS's goodbye; what it does not
        // take is lost with the connection, as a closed socket's would be.
        writePending();
        if (m_phase == Phase::open && m_pending.isEmpty()) {
            ERR_clear_error();
            SSL_shutdown(m_ssl.get());
            ERR_clear_error();
        }
    }
    end(QString());
    // Our end of the connection goes now, not with the object a turn later.
    ::shutdown(m_descriptor, SHUT_RDWR);
    deleteLater();
}

void TlsStream::abort()
{
    // A reset when the descriptor is closed, as an aborted Qt socket gives;
    // unsent bytes are dropped.
    const linger reset{1, 0};
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    end(QString());
}
