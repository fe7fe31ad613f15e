#include "receiver/byte_stream.h"

#include <QAbstractSocket>
#include <QVariant>

SocketStream::SocketStream(QAbstractSocket *socket, qint64 readBound, QObject *parent)
    : ByteStream(parent),
      m_socket(socket)
{
    // Bounded, so a body arriving faster than it is written leaves the rest
    // in the kernel (TCP flow control) instead of in our memory.
    socket->setReadBufferSize(readBound);
    // Every answer is written whole; Nagle's rule would only hold a short one
    // back until the client's delayed acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QIODevice::readyRead, this, &ByteStream::readable);
    connect(socket, &QAbstractSocket::disconnected, this, &ByteStream::ended);
    connect(socket, &QAbstractSocket::errorOccurred, this, &ByteStream::ended);
    connect(socket, &QObject::destroyed, this, &ByteStream::ended);
}

SocketStream::~SocketStream() { close(); }

ByteStream::Read SocketStream::readInto(QByteArray &into, qint64 max)
{
    if (!m_socket)
        return Read::Ended;
    const qint64 available = m_socket->bytesAvailable();
    if (available == 0)
        return m_socket->state() == QAbstractSocket::ConnectedState ? Read::Waiting : Read::Ended;
    // Only what is there: asking for a whole chunk each time makes the
    // allocator grow and trim the heap once per small request.
    into.append(m_socket->read(std::min(available, max)));
    return Read::Some;
}

void SocketStream::write(const QByteArray &bytes)
{
    if (!m_socket)
        return;
    m_socket->write(bytes);
    // Handed to the system in the turn that answered, not a turn later.
    m_socket->flush();
}

bool SocketStream::isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

QString SocketStream::errorString() const
{
    return m_socket && m_socket->error() != QAbstractSocket::UnknownSocketError ? m_socket->errorString() : QString();
}

QHostAddress SocketStream::peerAddress() const { return m_socket ? m_socket->peerAddress() : QHostAddress(); }

QHostAddress SocketStream::localAddress() const { return m_socket ? m_socket->localAddress() : QHostAddress(); }

void SocketStream::close()
{
    if (QAbstractSocket *socket = m_socket) {
        m_socket.clear();
        // The answer's last bytes go to the system now: the socket object
        // (and any write buffer of its own) is gone before the loop would
        // have written them.
        socket->flush();
        socket->disconnectFromHost();
        socket->deleteLater();
    }
}

void SocketStream::abort()
{
    if (QAbstractSocket *socket = m_socket)
        socket->abort();
}
