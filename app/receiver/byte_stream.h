#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

class QAbstractSocket;

// What one HTTP connection reads from and writes to: the HTTPS server's own
// TLS stream, or a Qt socket that carries plain HTTP (the phone page). Reads
// are pulled: a stream says when bytes may have come (readable) and hands
// them out only when asked, so a reader that stops asking leaves them with
// the peer (TCP flow control) instead of in our memory.
class ByteStream : public QObject {
    Q_OBJECT

public:
    enum class Read { Some, Waiting, Ended };

    using QObject::QObject;

    // Appends at most `max` bytes that can be had now: Some when it appended
    // any, Waiting when none came yet (readable follows), Ended when the
    // connection is over (closed by the peer, or broken: see errorString()).
    virtual Read readInto(QByteArray &into, qint64 max) = 0;
    // Hands the bytes on at once; what the peer does not take now waits, in
    // order, shared with `bytes` (no copy).
    virtual void write(const QByteArray &bytes) = 0;
    virtual bool isOpen() const = 0;
    // So much output waits for the peer that no further request should be
    // read before some of it is gone; readable() follows when it is.
    virtual bool congested() { return false; }
    // Why the connection broke; empty while it is fine or when the peer
    // ended it in order.
    virtual QString errorString() const = 0;
    virtual QHostAddress peerAddress() const = 0;
    virtual QHostAddress localAddress() const = 0;
    // Sends what still waits as far as the peer takes it now, ends the
    // connection and deletes the stream from the loop.
    virtual void close() = 0;
    // Ends the connection at once, unsent bytes and all.
    virtual void abort() = 0;

Q_SIGNALS:
    // Bytes may be read now. Emitted from the stream's own readiness, so a
    // reader resumed here runs ahead of the rest of the loop's turn.
    void readable();
    // The connection is over.
    void ended();
};

// A Qt socket as a stream, for plain HTTP. The socket stays the caller's
// until close(), which ends it and deletes it later.
class SocketStream final : public ByteStream {
    Q_OBJECT

public:
    // Bounds the socket's read buffer to `readBound`.
    SocketStream(QAbstractSocket *socket, qint64 readBound, QObject *parent = nullptr);
    ~SocketStream() override;

    Read readInto(QByteArray &into, qint64 max) override;
    void write(const QByteArray &bytes) override;
    bool isOpen() const override;
    QString errorString() const override;
    QHostAddress peerAddress() const override;
    QHostAddress localAddress() const override;
    void close() override;
    void abort() override;

private:
    QPointer<QAbstractSocket> m_socket;
};
