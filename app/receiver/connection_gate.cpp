#include "receiver/connection_gate.h"

#include "domain/logging.h"
#include "receiver/tls_stream.h"

#include <QSslSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The peer of an accepted descriptor, before any Qt object exists for it.
QHostAddress peerOf(qintptr descriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QHostAddress();
    QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

ConnectionGate::ConnectionGate(QObject *parent, Transport transport) : QSslServer(parent), m_transport(transport)
{
    // Qt stops accepting while this many connections wait (some versions
    // count those still in their handshake): the gate is the bound instead,
    // and it can make room only for connections it sees.
    setMaxPendingConnections(kInAll + 1);
    setListenBacklogSize(kAcceptQueue);
}

ConnectionGate::~ConnectionGate()
{
    for (const Waiting &waiting : std::as_const(m_waiting))
        ::close(int(waiting.descriptor));
}

void ConnectionGate::incomingConnection(qintptr descriptor)
{
    const QHostAddress peer = peerOf(descriptor);
    if (m_perAddress.value(peer) >= kPerAddress || (held() >= kInAll && !makeRoom())) {
        ::close(int(descriptor));
        return;
    }
    ++m_perAddress[peer];
    if (m_transport == Transport::tls) {
        const Waiting waiting{descriptor, peer, Clock::now()};
        if (!m_handshakeScheduled && m_waiting.isEmpty()) {
            // None has begun in this turn: this one begins now (a turn of
            // waiting was most of a resumed connection's time), the next
            // ones one per turn after it.
            m_handshakeScheduled = true;
            beginHandshake(waiting);
            nextHandshakeTurn();
            return;
        }
        m_waiting.append(waiting);
        scheduleHandshake();
        return;
    }
    auto socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        releaseAddress(peer);
        return;
    }
    m_held.insert(socket, Held{peer, false, Clock::now()});
    connect(socket, &QObject::destroyed, &m_watcher, [this](QObject *gone) { release(gone); });
    // Announced after it is counted: whoever takes it may end it at once.
    addPendingConnection(socket);
}

void ConnectionGate::scheduleHandshake()
{
    if (m_handshakeScheduled || m_waiting.isEmpty())
        return;
    m_handshakeScheduled = true;
    nextHandshakeTurn();
}

void ConnectionGate::nextHandshakeTurn()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_handshakeScheduled = false;
            if (!m_waiting.isEmpty()) {
                m_handshakeScheduled = true;
                beginHandshake(m_waiting.takeFirst());
                nextHandshakeTurn();
            }
        },
        Qt::QueuedConnection);
}

void ConnectionGate::beginHandshake(const Waiting &waiting)
{
    ssl_ctx_st *context = m_context ? m_context() : nullptr;
    if (!context) {
        ::close(int(waiting.descriptor));
        releaseAddress(waiting.address);
        return;
    }
    auto stream = new TlsStream(waiting.descriptor, context, this);
    m_held.insert(stream, Held{waiting.address, false, waiting.since});
    connect(stream, &QObject::destroyed, &m_watcher, [this](QObject *gone) { release(gone); });
    // Until it is announced, the connection is the gate's to end.
    connect(stream, &ByteStream::ended, &m_watcher, [stream] {
        qCDebug(lcServer) << "connection from" << stream->peerAddress().toString()
                          << "dropped before its first request:" << stream->errorString();
        stream->deleteLater();
    });
    connect(stream, &TlsStream::encrypted, &m_watcher, [this, stream] {
        disconnect(stream, &ByteStream::ended, &m_watcher, nullptr);
        Q_EMIT encryptedConnection(stream);
    });
    stream->startHandshake(std::chrono::milliseconds(handshakeTimeout()));
}

void ConnectionGate::setBusy(QObject *socket, bool busy)
{
    auto it = m_held.find(socket);
    if (it == m_held.end())
        return;
    endUnauthenticated(*it);
    it->busy = busy;
    if (!busy)
        it->waitingSince = Clock::now();
}

bool ConnectionGate::admitUnauthenticated(QObject *socket)
{
    auto it = m_held.find(socket);
    if (it == m_held.end())
        return true;
    endUnauthenticated(*it);
    if (m_unauthenticatedInAll >= kUnauthenticatedInAll
        || m_unauthenticatedPerAddress.value(it->address) >= kUnauthenticatedPerAddress) {
        it->busy = false;
        return false;
    }
    it->busy = true;
    it->unauthenticated = true;
    ++m_unauthenticatedInAll;
    ++m_unauthenticatedPerAddress[it->address];
    return true;
}

void ConnectionGate::endUnauthenticated(Held &held)
{
    if (!held.unauthenticated)
        return;
    held.unauthenticated = false;
    --m_unauthenticatedInAll;
    auto count = m_unauthenticatedPerAddress.find(held.address);
    if (count != m_unauthenticatedPerAddress.end() && --*count <= 0)
        m_unauthenticatedPerAddress.erase(count);
}

bool ConnectionGate::makeRoom()
{
    auto longest = m_held.end();
    for (auto it = m_held.begin(); it != m_held.end(); ++it)
        if (!it->busy && (longest == m_held.end() || it->waitingSince < longest->waitingSince))
            longest = it;
    // One still waiting for its handshake has waited since it was accepted.
    if (!m_waiting.isEmpty() && (longest == m_held.end() || m_waiting.first().since < longest->waitingSince)) {
        const Waiting waiting = m_waiting.takeFirst();
        ::close(int(waiting.descriptor));
        releaseAddress(waiting.address);
        return true;
    }
    if (longest == m_held.end())
        return false;
    QObject *connection = longest.key();
    release(connection);
    disconnect(connection, nullptr, &m_watcher, nullptr);
    // Whoever serves it sees the connection end; one still in its handshake
    // would otherwise be kept until its time limit.
    if (auto *socket = qobject_cast<QSslSocket *>(connection))
        socket->abort();
    else if (auto *stream = qobject_cast<TlsStream *>(connection))
        stream->abort();
    connection->deleteLater();
    return true;
}

void ConnectionGate::release(QObject *socket)
{
    auto it = m_held.find(socket);
    if (it == m_held.end())
        return;
    endUnauthenticated(*it);
    releaseAddress(it->address);
    m_held.erase(it);
}

void ConnectionGate::releaseAddress(const QHostAddress &address)
{
    auto count = m_perAddress.find(address);
    if (count != m_perAddress.end() && --*count <= 0)
        m_perAddress.erase(count);
}
