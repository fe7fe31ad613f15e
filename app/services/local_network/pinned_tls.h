#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QTcpSocket;
struct ssl_st;

// The client side of TLS over a connected QTcpSocket opened unbuffered,
// driven by OpenSSL directly. The records of one write are encrypted into
// one buffer and handed from there to the kernel at once; QSslSocket moves
// every byte through three buffers of its own on that way (its write buffer,
// a memory BIO, the plain socket's buffer), which on a two-core machine made
// a file upload CPU-bound at 0.8 of curl's speed.
//
// The peer's certificate is accepted only when its SHA-256 fingerprint is
// `pin`: the handshake fails on any other, before a byte of the caller's is
// encrypted. Nothing here waits: each call does what the bytes that have
// arrived allow, and the caller waits for the socket's signals in between.
class PinnedTls {
public:
    enum class Step { Done, Waiting, Failed };

    // `serverName` is sent as the server name indication unless it is an
    // address (as a platform TLS stack does).
    PinnedTls(QTcpSocket &socket, QString pin, const QString &serverName);
    ~PinnedTls();
    PinnedTls(const PinnedTls &) = delete;
    PinnedTls &operator=(const PinnedTls &) = delete;

    // Drives the handshake as far as the bytes that arrived allow.
    Step handshake();
    // Whether the handshake failed on the certificate, not on the connection.
    bool pinRefused() const { return m_pinRefused; }

    // Encrypts all of `data` and hands it to the socket; what the kernel
    // does not take now waits in the socket's own buffer (bytesToWrite()).
    // False when the connection failed (see errorString()).
    bool write(const char *data, qint64 size);

    // Appends the application bytes that arrived and can be decrypted now.
    // Waiting: the connection is open; Done: the peer ended it in order
    // (or the socket closed); Failed: it broke.
    Step read(QByteArray &into);

    QString errorString() const { return m_error; }

    // Called by the certificate check inside the handshake.
    bool acceptsCertificate(const QByteArray &der);
    // Sends TLS's goodbye, as far as the socket takes it now. A peer that
    // sees the connection end without it treats the session as broken and
    // no longer resumes it.
    void close();
    // Whether the handshake resumed a session an earlier connection to the
    // same peer under the same pin was given.
    bool resumed() const;
    const QString &pin() const { return m_pin; }
    // Which sessions this connection may resume and keep.
    const std::string &sessionKey() const { return m_sessionKey; }

    // What OpenSSL's side of the socket sees: the socket, and the records
    // gathered while write() runs.
    struct Link {
        QTcpSocket *socket;
        bool gathering = false;
        std::vector<char> gathered;
    };

private:
    Step _failed(int result);

    QTcpSocket &m_socket;
    Link m_link;
    QString m_pin;
    std::unique_ptr<ssl_st, void (*)(ssl_st *)> m_ssl;
    QString m_error;
    bool m_pinRefused = false;
    std::string m_sessionKey;
};
