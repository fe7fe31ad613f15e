#pragma once

#include "receiver/byte_stream.h"

#include <QList>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <memory>

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

// The server side of one TLS connection, driven by OpenSSL directly on the
// accepted descriptor. Records are read from the kernel into OpenSSL's buffer
// and decrypted straight into the reader's buffer; answers are encrypted from
// the caller's bytes and handed to the kernel at once, in the call. What
// QSslSocket did instead, moving every byte through three buffers of its own
// and deferring each write to a later turn of the loop, was most of what an
// upload and a small request cost the television.
//
// Output the peer does not take waits here, shared with the caller's arrays;
// while more than kPendingLimit waits, nothing more is read (the peer's next
// requests stay with it), so a peer that stops reading cannot make us hold
// ever more answers.
class TlsStream final : public ByteStream {
    Q_OBJECT

public:
    static constexpr qsizetype kPendingLimit = 256 * 1024;
    // A peer that takes none of the output waiting for it for this long is
    // cut off: it holds its place (and our memory) for nothing.
    static constexpr std::chrono::seconds kStallLimit{10};

    // Takes the descriptor; it is closed with the stream. The context (one
    // for the server's identity) is held by the connection for its life.
    TlsStream(qintptr descriptor, ssl_ctx_st *context, QObject *parent = nullptr);
    ~TlsStream() override;
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // Begins the handshake: encrypted() follows, or ended() when it fails or
    // is not through within `limit`.
    void startHandshake(std::chrono::milliseconds limit);
    bool isEncrypted() const { return m_phase == Phase::open; }
    // The peer resumed an earlier session (no key exchange by certificate).
    bool sessionReused() const;
    qsizetype bytesToWrite() const { return m_pendingBytes; }

    Read readInto(QByteArray &into, qint64 max) override;
    void write(const QByteArray &bytes) override;
    bool isOpen() const override { return m_phase == Phase::open; }
    bool congested() override;
    QString errorString() const override { return m_error; }
    QHostAddress peerAddress() const override { return m_peer; }
    QHostAddress localAddress() const override { return m_local; }
    void close() override;
    void abort() override;

    // Called by the BIO: the kernel's answer to a read or a write.
    int receive(char *data, int size);
    int send(const char *data, int size);
    bool peerClosed() const { return m_peerClosed; }

Q_SIGNALS:
    void encrypted();

private:
    enum class Phase { idle, handshake, open, ended };

    void onReadable();
    void onWritable();
    void continueHandshake();
    // Writes from `data` until it is all written or the kernel takes no
    // more: the bytes written, or -1 when the connection broke.
    qsizetype writeSome(const char *data, qsizetype size);
    void writePending();
    // The connection is over; `reason` empty for an orderly end.
    void end(const QString &reason);
    QString failure(int result);

    int m_descriptor;
    std::unique_ptr<ssl_st, void (*)(ssl_st *)> m_ssl;
    QSocketNotifier m_readNotifier;
    QSocketNotifier m_writeNotifier;
    QTimer m_handshakeTimer;
    QTimer m_stallTimer;
    Phase m_phase = Phase::idle;
    QHostAddress m_peer;
    QHostAddress m_local;
    QString m_error;
    int m_errno = 0;
    bool m_peerClosed = false;
    // Whether the reader asked for bytes while readable() was emitted.
    bool m_readTaken = false;
    // The kernel gave less than asked: it had no more then.
    bool m_shortRead = false;
    // So the next read waits for the notifier rather than asking the kernel
    // for what it just said it did not have: a system call per request.
    bool m_skipNextRead = false;
    // A read that stopped for output to drain (or for OpenSSL's own write)
    // is told readable() again once it may go on.
    bool m_readAwaitsWrite = false;
    QList<QByteArray> m_pending;
    qsizetype m_pendingOffset = 0; // into m_pending.first()
    qsizetype m_pendingBytes = 0;
};
