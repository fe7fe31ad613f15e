#pragma once

#include "domain/receiver_event.h"
#include "receiver/phone_seal.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>

class ConnectionGate;
class HttpConnection;
class QSslSocket;
class QWebSocket;
class QWebSocketServer;
struct HttpRequest;

// The television's listener for phones that have no app: plain HTTP on
// kPhonePort serving the phone page, its assets and one sealed route, "/api",
// and a WebSocket ("/ws") that carries the pieces of a file sealed the same
// way: in Chromium a message on it goes from the page to the network process
// directly, where each HTTP body is first copied into the browser's blob
// store, which cost the phone more processor than the rest of the upload.
// Browsers give a page from a LAN address no crypto API and no way to pin a
// certificate, so the page seals every request itself (phone_seal) with the
// television's key for phones, which it learned from the QR code on screen
// together with a one-time pairing secret. Nothing reaches the rest of the
// program without a paired phone's key: files land under "Received" as from
// the companions, texts and keys become the same events.
//
// Keys, secret, phones and sessions live in memory only: when the program
// ends every phone must scan again.
class PhoneListener : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kPhonePort = 45875;
    // Wrong secrets in a row before the QR code carries a new one.
    static constexpr int kWrongSecretLimit = 3;
    static constexpr qsizetype kSecretBytes = 32;
    // A pairing request is small: a secret and a name.
    static constexpr qsizetype kPairBodyLimit = 4 * 1024;
    // Sealed bodies are held whole until they open: this bounds all of them
    // together, whoever sends them.
    static constexpr qsizetype kBodyBudget = 3 * phone_seal::kMaxSealed;
    static constexpr int kMaxPhones = 32;
    static constexpr int kSessionsPerPhone = 8;
    static constexpr int kHelloMemory = 64;
    // Upload sockets open at once, whoever opened them. Each holds up to
    // three pieces (one arriving whole in its read buffer, two waiting to
    // be opened and written), some 13 MB at its peak: one keeps the
    // television within its memory; a second phone at the same time sends
    // over HTTP, whose bodies have their own bound.
    static constexpr int kMaxUploadSockets = 1;
    // What an upload socket may hold in its read buffer: one whole sealed
    // piece (Qt 6.4 reads a frame only once all of it is in the buffer: with
    // less, a piece never arrives), nothing more; the rest waits in the
    // kernel while a piece is written.
    static constexpr qint64 kUploadReadBuffer = phone_seal::kMaxSealed + 64 * 1024;
    // Before its upgrade request has been opened, a socket may hold no more
    // than that request's head.
    static constexpr qint64 kUpgradeReadBuffer = 16 * 1024;
    // Pieces the page sends ahead of their answers on an upload socket.
    static constexpr int kUploadMessagesAhead = 2;
    // Where Debian's node-tweetnacl puts the NaCl build the page runs on.
    static inline const QString kNaclScript = QStringLiteral("/usr/share/nodejs/tweetnacl/nacl-fast.min.js");

    explicit PhoneListener(QObject *parent = nullptr);
    ~PhoneListener() override;

    // Tests bind elsewhere so that several listeners can run side by side.
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }

    // Binds the listener (0.0.0.0) and draws the keys and the first secret.
    // Throws AppError (platform) when the port is taken.
    void start();
    bool started() const { return m_gate != nullptr; }

    // What the phone QR code holds: the page's address with the television's
    // key for phones and the current secret in the fragment, which browsers
    // never send: "http://<host>:<port>/#<key>.<secret>" (URL-safe base64).
    QString pageAddress(const QString &host) const;

    // For the tests: the key and secret the QR code carries.
    QByteArray publicKey() const { return m_keys.publicKey; }
    QByteArray secret() const { return m_secret; }

Q_SIGNALS:
    // Delivered queued, like the server's.
    void events(ReceiverEvent event);
    // The secret changed without a pairing (wrong guesses): the QR code on
    // screen must be drawn again. A pairing's new secret comes with its
    // "paired" event. Delivered queued.
    void pageAddressRenewed();
    // A piece of the file that will lie at `target` came from a paired
    // phone; as the server's signal of the same name.
    void fileArriving(QString target);

private:
    friend class PhoneListenerTest;

    struct Session {
        QByteArray id;
        phone_seal::ReplayWindow window;
    };
    struct Phone {
        QByteArray key; // shared with the phone
        QString name;
        std::deque<Session> sessions;
        std::deque<QByteArray> helloNonces;
        quint64 pairedAt = 0;
    };
    // A request that opened, with what the handlers need.
    struct Opened {
        Phone *phone = nullptr;
        QByteArray phoneKey;
        QByteArray sharedKey;
        phone_seal::Message message;
        Json id; // echoed in the answer, so that the page can match it
    };

    QCoro::Task<> _serve(QSslSocket *socket);
    // Whether the connection's first bytes ask for the upload socket; waits
    // for them (not longer than an idle connection may wait).
    QCoro::Task<bool> _asksForUpgrade(QSslSocket *socket);
    void _upgrade(QSslSocket *socket);
    void _adopt(QWebSocket *socket);
    struct UploadState {
        int waiting = 0; // pieces received, not yet opened
        bool refused = false;
    };
    void _uploadMessage(QWebSocket *socket, UploadState &state, const QByteArray &phoneKey,
                        const QByteArray &session, QByteArray message);
    QCoro::Task<> _handle(HttpConnection *connection, HttpRequest &request);
    void _asset(HttpConnection *connection, const QByteArray &path);
    QCoro::Task<> _api(HttpConnection *connection, HttpRequest &request);
    QCoro::Task<Json> _dispatch(Opened &opened, const QByteArray &nonce);
    // Opens a sealed request (page key | nonce | box) into `opened`. A null
    // Json when it opened, else the refusal: {"refused": status, "error": code}.
    Json _openSealed(QByteArray body, Opened &opened, QByteArray &nonce);
    // Whether a request belongs to a live session of its phone and carries a
    // number that session never used: null when admitted, else the refusal.
    Json _admit(Opened &opened);

    Json _pair(Opened &opened);
    Json _hello(Opened &opened, const QByteArray &nonce);
    QCoro::Task<Json> _head(const Json &header);
    QCoro::Task<Json> _check(const Json &header);
    Json _file(const Json &header, const QByteArray &data);

    void _renewSecret();
    Session &_newSession(Phone &phone);
    void _emit(ReceiverEvent event);

    ConnectionGate *m_gate = nullptr;
    quint16 m_port = kPhonePort;
    phone_seal::KeyPair m_keys;
    QByteArray m_secret;
    int m_wrongSecrets = 0;
    quint64 m_pairings = 0;
    QHash<QByteArray, Phone> m_phones; // by the phone's public key
    qsizetype m_bodyBytes = 0;         // sealed bodies being held now
    QHash<QByteArray, QByteArray> m_assets;
    QWebSocketServer *m_sockets = nullptr;
    // Connections handed to m_sockets for their handshake, by peer.
    QHash<QString, QPointer<QSslSocket>> m_upgrading;
    int m_uploadSockets = 0;
};
