#pragma once

#include <QHash>
#include <QHostAddress>
#include <QSslServer>

#include <chrono>
#include <functional>

class TlsStream;
struct ssl_ctx_st;

// The receiver's TLS listener with a bound on what peers may hold: at most
// kInAll connections at once and kPerAddress from one peer address, counted
// from the moment a connection is accepted (its TLS handshake included) until
// its socket is gone. A connection over the per-address bound is closed as it
// is accepted. When all places are taken, the connection that has waited
// longest for a request (idle, half-way through its handshake or trickling a
// head) is closed to make room; one that is handling a request is never
// closed for another. So a flood of idle connections, even from several
// addresses, cannot lock companions out.
//
// A request without a valid token (a pairing whose small body trickles in)
// would hold its place as long as its deadlines allow: few of them may be
// handled at once, per address and in all. With those bounded, the places
// left are either waiting (and make room) or handle a companion's request,
// so a request with a token always finds one.
//
// A TLS connection is our own TlsStream on the accepted descriptor, under
// the server's one context (so sessions resume), announced by
// encryptedConnection once its handshake is through; one that fails or does
// not finish it within handshakeTimeout() is closed here.
//
// The phone page's listener speaks plain HTTP under the same bounds: in that
// mode a connection is a QSslSocket that never starts encryption (so the one
// request reader serves both) and is announced by newConnection at once.
class ConnectionGate : public QSslServer {
    Q_OBJECT

public:
    static constexpr int kInAll = 64;
    static constexpr int kPerAddress = 16;
    // Connections the system may hold for us before they are accepted. Qt's
    // 50 overflows under a burst of connects, and a companion's connection
    // dropped there waits a second for its retransmission; a deep queue lets
    // the gate see (and close) the burst instead.
    static constexpr int kAcceptQueue = 1024;

    enum class Transport { tls, plain };

    explicit ConnectionGate(QObject *parent = nullptr, Transport transport = Transport::tls);
    ~ConnectionGate() override;

    // Requests without a valid token handled at once, from one address and
    // from all together.
    static constexpr int kUnauthenticatedPerAddress = 2;
    static constexpr int kUnauthenticatedInAll = 8;

    // The connection is handling a request with a valid token (true) or waits
    // for the next one (false); only waiting ones make room for new ones.
    void setBusy(QObject *socket, bool busy);
    // The connection is about to handle a request without a valid token:
    // true, and busy, when the bounds above leave room for it; false leaves
    // it waiting. A connection the gate does not hold is not bounded.
    bool admitUnauthenticated(QObject *socket);

    int unauthenticatedInFlight() const { return m_unauthenticatedInAll; }

    int held() const { return int(m_held.size() + m_waiting.size()); }

    // The context each TLS connection is made with, asked for at each
    // handshake: whoever owns the identity builds it once and anew when the
    // identity changes. Connections already open keep theirs.
    void setTlsContext(std::function<ssl_ctx_st *()> context) { m_context = std::move(context); }

Q_SIGNALS:
    // A TLS connection whose handshake is through. The gate stays its
    // parent; whoever serves it closes it (TlsStream::close).
    void encryptedConnection(TlsStream *stream);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        QHostAddress address;
        bool busy = false;
        Clock::time_point waitingSince;
        bool unauthenticated = false; // busy with a request without a token
    };

    // An accepted TLS connection whose handshake has not begun yet.
    struct Waiting {
        qintptr descriptor;
        QHostAddress address;
        Clock::time_point since;
    };

    bool makeRoom();
    void release(QObject *socket);
    void releaseAddress(const QHostAddress &address);
    void scheduleHandshake();
    // In the next turn: the scheduled handshake is over, the next waiting
    // one (if any) begins.
    void nextHandshakeTurn();
    void beginHandshake(const Waiting &waiting);
    void endUnauthenticated(Held &held);

    // Receives the connections' destroyed signals. Not the gate itself:
    // QSslServer cuts every connection from a socket to the server once its
    // handshake is done.
    QObject m_watcher;
    std::function<ssl_ctx_st *()> m_context;
    Transport m_transport;
    QHash<QObject *, Held> m_held;
    // Handshakes begin one per turn of the loop (the first of a turn at
    // once): a burst of new connections
    // would otherwise be answered all in one turn (a millisecond or more of
    // key work each) while the requests of the connections already open
    // wait behind them. Counted as held from the moment they are accepted.
    QList<Waiting> m_waiting;
    bool m_handshakeScheduled = false;
    QHash<QHostAddress, int> m_perAddress;
    QHash<QHostAddress, int> m_unauthenticatedPerAddress;
    int m_unauthenticatedInAll = 0;
};
