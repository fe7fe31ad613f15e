#include "receiver/connection_gate.h"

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

void ConnectionGate::incomingConnection(qintptr descriptor)
{
    const QHostAddress peer = peerOf(descriptor);
    if (m_perAddress.value(peer) >= kPerAddress || (m_held.size() >= kInAll && !makeRoom())) {
        ::close(int(descriptor));
        return;
    }
    QSslSocket *socket = nullptr;
    if (m_transport == Transport::plain) {
        socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
    } else {
        QSslServer::incomingConnection(descriptor);
        // QSslServer made the socket, as its child, for the handshake.
        for (QSslSocket *child : findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly))
            if (child->socketDescriptor() == descriptor && !m_held.contains(child))
                socket = child;
        if (!socket)
            return; // it refused the descriptor and closed it
    }
    m_held.insert(socket, Held{peer, false, Clock::now()});
    ++m_perAddress[peer];
    connect(socket, &QObject::destroyed, &m_watcher, [this](QObject *gone) { release(gone); });
    if (m_transport == Transport::plain) {
        // Announced after it is counted: whoever takes it may end it at once.
        addPendingConnection(socket);
    }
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
    if (longest == m_held.end())
        return false;
    auto *socket = qobject_cast<QSslSocket *>(longest.key());
    release(socket);
    disconnect(socket, &QObject::destroyed, &m_watcher, nullptr);
    // Whoever serves it sees the connection end; one still in its handshake
    // belongs to QSslServer, which would otherwise keep it until its timeout.
    socket->abort();
    socket->deleteLater();
    return true;
}

void ConnectionGate::release(QObject *socket)
{
    auto it = m_held.find(socket);
    if (it == m_held.end())
        return;
    endUnauthenticated(*it);
    auto count = m_perAddress.find(it->address);
    if (count != m_perAddress.end() && --*count <= 0)
        m_perAddress.erase(count);
    m_held.erase(it);
}
