#include "services/local_network/pinned_tls.h"

#include "services/local_network/pinning.h"

#include <QHostAddress>
#include <QMutex>
#include <QTcpSocket>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>

namespace {

// OpenSSL reads and writes through the Qt socket: the socket knows the
// platform's descriptors and wakes the event loop. Opened unbuffered, its
// write goes to the kernel at once whenever nothing waits before it, so what
// is written leaves from the buffer it is written from.
PinnedTls::Link *linkOf(BIO *bio) { return static_cast<PinnedTls::Link *>(BIO_get_data(bio)); }
QTcpSocket *socketOf(BIO *bio) { return linkOf(bio)->socket; }

int socketWrite(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    // Inside one write() every record is gathered and handed to the kernel
    // at once (see PinnedTls::write).
    if (PinnedTls::Link *link = linkOf(bio); link->gathering) {
        link->gathered.insert(link->gathered.end(), data, data + size);
        return size;
    }
    const qint64 written = socketOf(bio)->write(data, size);
    return written < 0 ? -1 : int(written);
}

int socketRead(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    QTcpSocket *socket = socketOf(bio);
    if (socket->state() != QAbstractSocket::ConnectedState)
        return 0;
    const qint64 read = socket->read(data, size);
    if (read < 0)
        return 0; // closed by the peer, or broken: the socket tells which
    if (read == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return int(read);
}

long socketControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // writes never wait in this BIO
    case BIO_CTRL_EOF:
        // OpenSSL asks this when a read gave nothing: only a socket that is
        // gone has ended. Without the answer a peer's plain close reads as an
        // unexplained TLS failure instead of the connection's own error.
        return socketOf(bio)->state() != QAbstractSocket::ConnectedState ? 1 : 0;
    default:
        return 0;
    }
}

int socketCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *socketMethod()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qt socket");
        BIO_meth_set_write(made, socketWrite);
        BIO_meth_set_read(made, socketRead);
        BIO_meth_set_ctrl(made, socketControl);
        BIO_meth_set_create(made, socketCreate);
        return made;
    }();
    return method;
}

int pinIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

QByteArray derOf(X509 *certificate)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return {};
    QByteArray copy(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return copy;
}

// The platform's verdict on a self-signed certificate is no; the pin alone
// decides, and it is held against the peer's own certificate (depth 0).
int verifyPin(int, X509_STORE_CTX *store)
{
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return 1;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *tls = static_cast<PinnedTls *>(SSL_get_ex_data(ssl, pinIndex()));
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (!tls || !certificate || !tls->acceptsCertificate(derOf(certificate))) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }
    return 1;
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

// Sessions the televisions gave, to resume on the next connection: by pin,
// address and port. A resumed handshake proves the peer holds the secret of
// a session whose certificate matched that same pin, without the peer's
// signature and the certificate's parsing each time (a folder opens several
// connections, and on a television box the signature is the costly half).
// A peer that cannot resume is asked for a full handshake and its
// certificate is checked as on the first connection.
QMutex sessionsGuard;
std::map<std::string, SSL_SESSION *> &sessions()
{
    static std::map<std::string, SSL_SESSION *> kept;
    return kept;
}
// A program talks to one television, now and then another.
constexpr std::size_t kSessionsKept = 16;

// Each ticket replaces the one before it; one whose certificate is not the
// pinned one is never kept.
int keepSession(SSL *ssl, SSL_SESSION *session)
{
    auto *tls = static_cast<PinnedTls *>(SSL_get_ex_data(ssl, pinIndex()));
    X509 *certificate = SSL_SESSION_get0_peer(session);
    if (!tls || tls->sessionKey().empty() || !certificate || !matchesPin(derOf(certificate), tls->pin()))
        return 0;
    const QMutexLocker lock(&sessionsGuard);
    auto &kept = sessions();
    if (const auto it = kept.find(tls->sessionKey()); it != kept.end()) {
        SSL_SESSION_free(it->second);
        kept.erase(it);
    }
    if (kept.size() >= kSessionsKept) {
        for (auto &[key, old] : kept)
            SSL_SESSION_free(old);
        kept.clear();
    }
    kept.emplace(tls->sessionKey(), session);
    return 1; // the reference is ours now
}

// One context for every connection of the program: making one loads the
// default cipher and group lists each time, a cost paid per file when a
// folder's files open connections of their own. It holds no peer's state:
// the pin each connection is held to travels with that connection (its
// ex data, read by verifyPin), and the sessions to resume are kept apart
// by pin (see keepSession).
SSL_CTX *clientContext()
{
    static SSL_CTX *const context = [] {
        SSL_CTX *made = SSL_CTX_new(TLS_client_method());
        if (!made)
            return made;
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        SSL_CTX_set_verify(made, SSL_VERIFY_PEER, verifyPin);
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(made, keepSession);
        // A peer that closes the socket without TLS's own goodbye has ended
        // the connection all the same; whether its answer was complete is
        // for the HTTP framing to tell.
        // Renegotiation is never needed for one request and has a history of
        // faults: a peer that asks is refused.
        SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        return made;
    }();
    return context;
}

} // namespace

PinnedTls::PinnedTls(QTcpSocket &socket, QString pin, const QString &serverName)
    : m_socket(socket),
      m_link{&socket, false, {}},
      m_pin(std::move(pin)),
      m_ssl(nullptr, SSL_free)
{
    ERR_clear_error();
    SSL_CTX *const context = clientContext();
    m_ssl.reset(context ? SSL_new(context) : nullptr);
    BIO *bio = m_ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        m_error = openSslError();
        m_ssl.reset();
        return;
    }
    BIO_set_data(bio, &m_link);
    SSL_set_bio(m_ssl.get(), bio, bio);
    SSL_set_ex_data(m_ssl.get(), pinIndex(), this);
    if (QHostAddress(serverName).isNull() && !serverName.isEmpty())
        SSL_set_tlsext_host_name(m_ssl.get(), serverName.toUtf8().constData());
    if (!m_pin.isEmpty() && m_socket.state() == QAbstractSocket::ConnectedState) {
        m_sessionKey = (m_pin + QLatin1Char(' ') + m_socket.peerAddress().toString() + QLatin1Char(' ')
                        + QString::number(m_socket.peerPort()))
                           .toStdString();
        const QMutexLocker lock(&sessionsGuard);
        const auto it = sessions().find(m_sessionKey);
        if (it != sessions().end() && SSL_SESSION_is_resumable(it->second) == 1)
            SSL_set_session(m_ssl.get(), it->second);
    }
    SSL_set_connect_state(m_ssl.get());
}

PinnedTls::~PinnedTls() = default;

void PinnedTls::close()
{
    if (!m_ssl || m_socket.state() != QAbstractSocket::ConnectedState || SSL_is_init_finished(m_ssl.get()) != 1)
        return;
    SSL_shutdown(m_ssl.get());
    ERR_clear_error();
}

bool PinnedTls::resumed() const { return m_ssl && SSL_session_reused(m_ssl.get()) == 1; }

bool PinnedTls::acceptsCertificate(const QByteArray &der)
{
    if (matchesPin(der, m_pin))
        return true;
    m_pinRefused = true;
    return false;
}

PinnedTls::Step PinnedTls::_failed(int result)
{
    const int reason = SSL_get_error(m_ssl.get(), result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
        return Step::Waiting;
    if (reason == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return Step::Done;
    }
    m_error = openSslError();
    if (m_error.isEmpty())
        m_error = m_socket.state() == QAbstractSocket::ConnectedState ? QStringLiteral("TLS connection failed")
                                                                       : m_socket.errorString();
    return Step::Failed;
}

PinnedTls::Step PinnedTls::handshake()
{
    if (!m_ssl)
        return Step::Failed;
    const int result = SSL_do_handshake(m_ssl.get());
    if (result == 1) {
        // Held to the pin once more, as negotiated, before anything is sent.
        X509 *certificate = SSL_get0_peer_certificate(m_ssl.get());
        if (!certificate || !acceptsCertificate(derOf(certificate))) {
            m_error = QStringLiteral("the certificate is not the pinned one");
            return Step::Failed;
        }
        return Step::Done;
    }
    const Step step = _failed(result);
    if (step != Step::Done)
        return step;
    // The peer ended the connection before the handshake was through.
    m_error = m_socket.errorString();
    return Step::Failed;
}

bool PinnedTls::write(const char *data, qint64 size)
{
    if (!m_ssl)
        return false;
    // OpenSSL writes a record of at most 16 KiB at a time. Each written
    // alone is a system call and, with nothing queued before it, a packet
    // of its own through both ends' network stacks; gathered, a piece of
    // a body is one write and leaves in as few packets as the kernel likes.
    // A longer write is gathered a slice at a time, so that what waits here
    // stays small.
    constexpr qint64 kSlice = 256 * 1024;
    while (size > 0) {
        m_link.gathered.clear();
        m_link.gathering = true;
        const int slice = int(std::min(size, kSlice));
        const int written = SSL_write(m_ssl.get(), data, slice);
        m_link.gathering = false;
        if (written <= 0) {
            _failed(written);
            if (m_error.isEmpty())
                m_error = m_socket.errorString();
            return false;
        }
        data += written;
        size -= written;
        const std::vector<char> &gathered = m_link.gathered;
        if (!gathered.empty() && m_socket.write(gathered.data(), qint64(gathered.size())) < 0) {
            m_error = m_socket.errorString();
            return false;
        }
    }
    return true;
}

PinnedTls::Step PinnedTls::read(QByteArray &into)
{
    if (!m_ssl)
        return Step::Failed;
    char buffer[16 * 1024];
    for (;;) {
        const int got = SSL_read(m_ssl.get(), buffer, int(sizeof buffer));
        if (got > 0) {
            into.append(buffer, got);
            continue;
        }
        const Step step = _failed(got);
        // A socket that closed under us reads as the end too; the caller
        // tells from the answer whether anything is missing.
        if (step == Step::Waiting && m_socket.state() != QAbstractSocket::ConnectedState)
            return Step::Done;
        return step;
    }
}
