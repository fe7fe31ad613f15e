// The phone page's listener over real sockets: a phone written here with
// libsodium's plain crypto_box (not the listener's own helpers) pairs with
// the secret of the QR code, sends texts, keys and a file in pieces, and
// resumes by the digest of the held prefix; every kind of forged, replayed,
// cut or oversized message is refused with nothing stored and no event. The
// television's screen shows the page's address as a second QR code. The
// upload socket carries the same sealed pieces and refuses the same forgeries
// by closing.

#include "app_controller.h"
#include "receiver/connection_gate.h"
#include "receiver/device_identity.h"
#include "receiver/file_receiver.h"
#include "receiver/local_tv_server.h"
#include "receiver/phone_listener.h"
#include "receiver/phone_seal.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_test_hook.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "support/tv_server.h"
#include "ui/components/qr_code_view.h"
#include "ui/theme.h"
#include "ui/tv/tv_receiver_screen.h"

#include <QCoroNetwork>
#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <sodium.h>

namespace {

// The status also tells how the exchange failed: -1 when no connection was made, 0 when nothing
// readable as an HTTP/1.1 response came back, otherwise the server's code.
struct Answer {
    int status = 0;
    QByteArray headers;
    QByteArray body;
};

// One HTTP/1.1 request on its own connection; what came back before the
// server closed it. `announced` lies about the body's length when given.
QCoro::Task<Answer> exchange(quint16 port, QByteArray head, QByteArray body, std::optional<qint64> announced = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = co_await qCoro(socket).waitForConnected(5000);
    if (!connected)
        co_return Answer{-1, {}, {}};
    QByteArray request = head + "\r\nHost: tv\r\nConnection: close\r\n";
    // A body brings its true length; `announced` replaces it and writes the header even for an
    // empty body. With 500 bytes and an announced 600, the server is left waiting for 100 that
    // never come.
    if (!body.isEmpty() || announced)
        request += "Content-Length: " + QByteArray::number(announced.value_or(body.size())) + "\r\n";
    request += "\r\n" + body;
    socket.write(request);
    QByteArray in;
    // "Connection: close" makes the server's close the end of the answer, so the loop reads until
    // then without looking at Content-Length. It also gives up after 15 seconds without new data.
    while (socket.state() == QAbstractSocket::ConnectedState) {
        const bool more = co_await qCoro(socket).waitForReadyRead(15000);
        in += socket.readAll();
        if (!more)
            break;
    }
    in += socket.readAll();
    Answer answer;
    const qsizetype end = in.indexOf("\r\n\r\n");
    // Covers an empty reply too, which is how a connection closed or left without any answer ends
    // up with status 0.
    if (!in.startsWith("HTTP/1.1 ") || end < 0)
        co_return answer;
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the three digits start at index
    // 9.
    answer.status = in.mid(9, 3).toInt();
    // Names and values are both lowered, so the tests must look for lower-case text.
    answer.headers = in.first(end).toLower();
    answer.body = in.mid(end + 4);
    co_return answer;
}

// The i * 7 term repeats every 256 bytes; i / 4093 shifts it by one every 4093 bytes, so the
// content is not one short cycle and a misplaced piece shows. With seed 'p' (112), byte 1 is 119,
// and byte 4093 is 92 where the first term alone would give 91.
QByteArray pattern(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + i / 4093);
    return bytes;
}

// The URL-safe alphabet without padding lets the same text stand in a URL fragment, a query value
// and a JSON string without further escaping.
QByteArray b64(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A phone as the page is one, with libsodium's one-shot crypto_box.
struct Phone {
    // Allocated at full size because crypto_box_keypair writes straight into the buffers.
    QByteArray publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, '\0');
    QByteArray secretKey = QByteArray(crypto_box_SECRETKEYBYTES, '\0');
    QByteArray tvKey;
    // Kept as raw bytes; call() encodes it for each request. It stays empty until pairedPhone()
    // fills it in.
    QByteArray session;
    // The last number used. call() raises it first, so a session's first request carries 1.
    quint64 number = 0;

    // Every Phone draws a key pair of its own, so a second one made with the same television key
    // is a stranger to the listener until it pairs.
    explicit Phone(QByteArray tv) : tvKey(std::move(tv))
    {
        crypto_box_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                           reinterpret_cast<unsigned char *>(secretKey.data()));
    }

    // Builds public key (32 bytes), nonce (24), then the box, which is 16 bytes longer than its
    // plain text. The plain text is a four-byte header length, the JSON header and the raw data.
    // Nothing is added to the header, so pairing and hello requests, which have no session yet, go
    // through here directly.
    QByteArray seal(const Json &header, const QByteArray &data = {}) const
    {
        const std::string text = header.dump();
        QByteArray plain;
        const quint32 length = quint32(text.size());
        // Most significant byte first: a header of 300 bytes (0x012C) is written as 00 00 01 2C.
        plain.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
        plain.append(text.data(), qsizetype(text.size())).append(data);
        // Drawn anew for every message, since a nonce must not repeat under one key pair; it
        // travels in clear because the receiver needs it to open the box.
        QByteArray nonce(crypto_box_NONCEBYTES, '\0');
        randombytes_buf(nonce.data(), std::size_t(nonce.size()));
        QByteArray box(plain.size() + crypto_box_MACBYTES, '\0');
        const int sealed = crypto_box_easy(
            reinterpret_cast<unsigned char *>(box.data()), reinterpret_cast<const unsigned char *>(plain.constData()),
            quint64(plain.size()), reinterpret_cast<const unsigned char *>(nonce.constData()),
            reinterpret_cast<const unsigned char *>(tvKey.constData()),
            reinterpret_cast<const unsigned char *>(secretKey.constData()));
        if (sealed != 0)
            qFatal("crypto_box_easy failed");
        return publicKey + nonce + box;
    }
    // A request of the session, numbered.
    QByteArray call(Json header, const QByteArray &data = {})
    {
        // The header is a copy, so the caller's object can be used again for the next request. The
        // number is spent when the message is built, sent or not, and a message built earlier
        // keeps its lower number.
        header["s"] = b64(session).toStdString();
        header["n"] = ++number;
        return seal(header, data);
    }
    // Answers carry no public key: they are nonce followed by box. Anything shorter than 24 + 16 =
    // 40 bytes cannot be one, and the check also keeps the size computed below from going
    // negative.
    std::optional<Json> open(const QByteArray &answer) const
    {
        if (answer.size() < int(crypto_box_NONCEBYTES + crypto_box_MACBYTES))
            return std::nullopt;
        QByteArray plain(answer.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
        const auto *sealed = reinterpret_cast<const unsigned char *>(answer.constData());
        // Fails unless the box was sealed between this phone's key and tvKey and arrived
        // unchanged, so a value returned from here also proves who answered.
        if (crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain.data()), sealed + crypto_box_NONCEBYTES,
                                 quint64(answer.size() - crypto_box_NONCEBYTES), sealed,
                                 reinterpret_cast<const unsigned char *>(tvKey.constData()),
                                 reinterpret_cast<const unsigned char *>(secretKey.constData()))
            != 0)
            return std::nullopt;
        return Json::parse(plain.constData(), plain.constData() + plain.size());
    }
};

// The digest the page sends for a held prefix.
QByteArray prefixDigest(const QByteArray &prefix)
{
    // A digest of digests: each block of kMaxData bytes is hashed alone, then the joined results
    // are hashed. Two full blocks give 2 x 64 = 128 bytes for the final hash. A shorter last block
    // is hashed as it is, and an empty prefix hashes an empty string.
    QByteArray digests;
    for (qsizetype at = 0; at < prefix.size(); at += phone_seal::kMaxData)
        digests += phone_seal::sha512(prefix.mid(at, phone_seal::kMaxData));
    return phone_seal::sha512(digests);
}

// Every code zbarimg finds on `image`, one per line, sorted.
QStringList zbarCodes(const QImage &image, const QString &folder)
{
    const QString path = folder + QStringLiteral("/screen.png");
    // Failures come back as a marker in the list instead of an empty one, so the caller's
    // comparison fails with a readable cause.
    if (!image.save(path))
        return {QStringLiteral("<could not save>")};
    QProcess zbar;
    // "--raw" leaves out the symbology name zbarimg otherwise puts before each code, so the lines
    // are the bare payloads.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // Also false when the program could not be started, for instance because it is not installed.
    if (!zbar.waitForFinished(60000))
        return {QStringLiteral("<zbarimg did not finish>")};
    QStringList codes = QString::fromUtf8(zbar.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The order in which codes are found in the picture is not something to depend on.
    codes.sort();
    return codes;
}

// A client of the upload socket: what the television sent and how it closed.
struct UploadSocket {
    QWebSocket socket;
    QList<QByteArray> messages;
    // Stays empty until the socket has closed, which lets next() and the tests tell a close from a
    // timeout.
    std::optional<int> closeCode;
    QString closeReason;

    // Both handlers are connected before open(), so neither the first answer nor an early close is
    // missed. They capture `this`, so the object has to stay where it was built.
    UploadSocket(quint16 port, const QByteArray &upgrade)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray &message) { messages.append(message); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] {
            closeCode = int(socket.closeCode());
            closeReason = socket.closeReason();
        });
        // The sealed upgrade is binary, so it rides base64url-encoded in the query of the
        // handshake request.
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?m=%2").arg(port).arg(QString::fromLatin1(b64(upgrade)))));
    }
    // Waits for the next answer or the close; the answer when one came.
    std::optional<QByteArray> next(qsizetype seen)
    {
        // `seen` is the number of messages already consumed and so the index of the awaited one: 0
        // is the answer to the upgrade, 1 the answer to the first piece. The wait runs the event
        // loop, which the listener in this same process needs in order to answer.
        if (!QTest::qWaitFor([&] { return messages.size() > seen || closeCode.has_value(); }, 15000))
            return std::nullopt;
        // A message that came before the close is still returned; nullopt means the socket closed,
        // or 15 seconds passed, without one.
        if (messages.size() > seen)
            return messages.at(seen);
        return std::nullopt;
    }
};

} // namespace

// One listener serves all the tests, so phones paired in one test stay known in the next, and the
// secret changes as the tests go on. Tests therefore read secret() afresh and pair phones of their
// own instead of assuming a first state.
class PhoneListenerTest : public QObject {
    Q_OBJECT

private:
    // Declared before the listener and so destroyed after it: the folder outlives whatever the
    // listener does in it.
    QTemporaryDir m_home;
    std::unique_ptr<PhoneListener> m_listener;

    // Port 0 stands for the shared listener; the screen test passes the port of its own one.
    Answer post(const QByteArray &body, std::optional<qint64> announced = {}, quint16 port = 0)
    {
        return testing::wait(exchange(port ? port : m_listener->port(), "POST /api HTTP/1.1", body, announced));
    }
    // A sealed request that must be answered; its opened answer.
    Json sealedCall(Phone &phone, const QByteArray &request)
    {
        const Answer answer = post(request);
        if (answer.status != 200)
            qWarning() << "status" << answer.status << answer.body;
        // QCOMPARE returns from the enclosing function without a value, which would not compile in
        // one returning Json. Inside the lambda it records the failure and this function goes on.
        [&] { QCOMPARE(answer.status, 200); }();
        const auto opened = phone.open(answer.body);
        return opened ? *opened : Json{{"unopened", true}};
    }
    // A phone that went through the pairing.
    Phone pairedPhone(const char *name = "Deneme telefonu")
    {
        // Reads the current secret and spends it, so each call works with the code that replaced
        // the previous one. The "paired" event may still be queued on return; tests that count
        // events run the event loop once before creating their spy.
        Phone phone(m_listener->publicKey());
        const Json answer = sealedCall(
            phone,
            phone.seal(
                {{"op", "pair"}, {"secret", b64(m_listener->secret()).toStdString()}, {"name", name}, {"id", "p"}}));
        [&] { QCOMPARE(answer.value("ok", false), true); }();
        // Decoded to raw bytes because call() encodes the session again for every request.
        const auto session = QByteArray::fromBase64(QByteArray::fromStdString(answer.value("session", "")),
                                                    QByteArray::Base64UrlEncoding);
        phone.session = session;
        return phone;
    }
    static QString received(const QString &name) { return FileReceiver::receivedFolder() + QLatin1Char('/') + name; }
    static QStringList receivedFiles()
    {
        // A folder that does not exist gives an empty list, which is the usual case after init()
        // has removed it.
        return QDir(FileReceiver::receivedFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Set before the listener is created, so paths derived from these variables lead into the
        // temporary folder and not into the user's home.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        applyAppTheme(*qApp);
        m_listener = std::make_unique<PhoneListener>();
        m_listener->setPort(testing::freePort(false));
        m_listener->start();
        QVERIFY(m_listener->started());
    }

    // Runs before every test function and every data row. Rows that reuse a name such as "r.bin"
    // start at offset 0, and bytes held from the row before would turn that into an offset
    // mismatch.
    void init() { QDir(FileReceiver::receivedFolder()).removeRecursively(); }

    // The page and its assets, with a policy that runs only our own scripts;
    // nothing else is served.
    void servesThePageOnly()
    {
        const Answer page = testing::wait(exchange(m_listener->port(), "GET / HTTP/1.1", {}));
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<script src=\"/page.js\">"));
        QVERIFY(page.headers.contains("content-security-policy: default-src 'none'; script-src 'self';"));
        QVERIFY(page.headers.contains("referrer-policy: no-referrer"));
        const Answer script = testing::wait(exchange(m_listener->port(), "GET /page.js HTTP/1.1", {}));
        QCOMPARE(script.status, 200);
        QVERIFY(script.headers.contains("content-type: text/javascript"));
        // The script is read from a path on the machine, so it is checked only where it is
        // installed.
        if (QFile::exists(PhoneListener::kNaclScript)) {
            const Answer nacl = testing::wait(exchange(m_listener->port(), "GET /nacl-fast.min.js HTTP/1.1", {}));
            QCOMPARE(nacl.status, 200);
            QVERIFY(nacl.body.contains("secretbox"));
        }
        // Covers an unknown path, a climb out of the root, and known paths asked for with the
        // wrong method.
        for (const char *head : {"GET /v1/device HTTP/1.1", "GET /../etc/passwd HTTP/1.1", "GET /api HTTP/1.1",
                                 "POST / HTTP/1.1", "PUT /page.js HTTP/1.1"}) {
            const Answer other = testing::wait(exchange(m_listener->port(), head, {}));
            // Either code will do, since what matters is that nothing is served; the request line
            // is printed on failure.
            QVERIFY2(other.status == 404 || other.status == 400, head);
        }
    }

    // The QR code's address: the listener's port, the key and the secret in
    // the fragment.
    void pageAddress()
    {
        // Browsers do not send the fragment to the server, so key and secret are not part of the
        // plain HTTP request for the page. The dot separates them unambiguously because it is not
        // in the base64url alphabet.
        const QString address = m_listener->pageAddress(QStringLiteral("10.1.2.3"));
        QCOMPARE(address, QStringLiteral("http://10.1.2.3:%1/#%2.%3")
                              .arg(m_listener->port())
                              .arg(QString::fromLatin1(b64(m_listener->publicKey())),
                                   QString::fromLatin1(b64(m_listener->secret()))));
        // Counts raw bytes; the encoded form in the address is longer.
        QCOMPARE(m_listener->secret().size(), PhoneListener::kSecretBytes);
    }

    // Pairing spends the secret and tells the television the phone's name;
    // texts and keys become the companions' events.
    void pairsThenSendsTextAndKeys()
    {
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        const QByteArray secret = m_listener->secret();
        Phone phone = pairedPhone("Pixel 8");
        QVERIFY(m_listener->secret() != secret);
        // The event comes through the event loop and may arrive after the HTTP answer, so the
        // count is waited for.
        QTRY_COMPARE(events.size(), 1);
        QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().type, ReceiverEventType::paired);
        QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().message, QStringLiteral("Pixel 8"));

        Json answer = sealedCall(phone, phone.call({{"op", "text"}, {"value", "Merhaba dünya"}, {"id", "t1"}}));
        QCOMPARE(answer.value("ok", false), true);
        QCOMPARE(answer.value("id", ""), "t1"); // the answer names its request
        answer = sealedCall(phone, phone.call({{"op", "remote"}, {"command", "volumeUp"}, {"id", "r1"}}));
        QCOMPARE(answer.value("ok", false), true);
        // The spy is never cleared here, so the count includes the pairing: index 0 is paired, 1
        // the text, 2 the key.
        QTRY_COMPARE(events.size(), 3);
        QCOMPARE(events.at(1).at(0).value<ReceiverEvent>().message, QStringLiteral("Merhaba dünya"));
        QCOMPARE(events.at(2).at(0).value<ReceiverEvent>().type, ReceiverEventType::remote);
        QCOMPARE(events.at(2).at(0).value<ReceiverEvent>().message, QStringLiteral("volumeUp"));

        // A page opened again says hello and gets a session of its own.
        const Json hello = sealedCall(phone, phone.seal({{"op", "hello"}, {"id", "h"}}));
        QCOMPARE(hello.value("ok", false), true);
        QVERIFY(hello.value("session", "") != b64(phone.session).toStdString());
    }

    // The secret is one-time and a few wrong guesses replace it: the QR code
    // on screen is drawn again.
    void wrongSecretsRenewTheCode()
    {
        QSignalSpy renewed(m_listener.get(), &PhoneListener::pageAddressRenewed);
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        const QByteArray secret = m_listener->secret();
        // Every guess comes from a phone with a new key, so the limit has to count wrong secrets
        // across phones; one counted per key would never be reached.
        for (int i = 1; i <= PhoneListener::kWrongSecretLimit; ++i) {
            Phone guesser(m_listener->publicKey());
            const Answer answer =
                post(guesser.seal({{"op", "pair"}, {"secret", b64(QByteArray(32, char(i))).toStdString()}}));
            QCOMPARE(answer.status, 401);
            QVERIFY(answer.body.contains("secret_invalid"));
            // The secret must hold through every guess but the last; after that one, the check
            // below the loop expects a new secret.
            if (i < PhoneListener::kWrongSecretLimit)
                QCOMPARE(m_listener->secret(), secret);
        }
        QVERIFY(m_listener->secret() != secret);
        QTRY_COMPARE(renewed.size(), 1);
        // The secret that was on screen before pairs no more.
        Phone late(m_listener->publicKey());
        const Answer answer = post(late.seal({{"op", "pair"}, {"secret", b64(secret).toStdString()}}));
        QCOMPARE(answer.status, 401);
        // Gives a wrongly raised event time to arrive; without the wait an empty spy would prove
        // nothing.
        QTest::qWait(50);
        QCOMPARE(events.size(), 0);
    }

    // Everything that is not a paired phone's fresh, whole, sealed request is
    // refused before it can store a byte or raise an event.
    void refusals_data()
    {
        // `kind` selects the branch in refusals() that spoils the request. Status 0 is what
        // exchange() reports when no HTTP answer came at all.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("sealed for another television") << "other television" << 401;
        QTest::newRow("a phone nobody paired") << "unpaired phone" << 401;
        QTest::newRow("a paired phone's key, sealed by someone else") << "borrowed key" << 401;
        QTest::newRow("a byte changed") << "tampered" << 401;
        QTest::newRow("played again") << "replayed" << 409;
        QTest::newRow("an old session") << "old session" << 401;
        QTest::newRow("cut short, length told honestly") << "truncated" << 401;
        QTest::newRow("shorter than any sealed message") << "tiny" << 413;
        QTest::newRow("announced larger than a piece") << "oversized" << 413;
        QTest::newRow("header length past the end") << "bad header" << 400;
        QTest::newRow("body ends before its length") << "cut connection" << 0;
    }
    void refusals()
    {
        // Starts from a request that would be accepted and changes one thing about it, so each row
        // tests a single check. The end is the same for all: the given status, no event and no
        // file.
        QFETCH(QString, kind);
        QFETCH(int, status);
        Phone phone = pairedPhone();
        QCoreApplication::processEvents(); // its "paired" event
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        const Json upload{{"op", "file"}, {"name", "x.bin"}, {"offset", 0}, {"total", 10}};
        const QByteArray data = "0123456789";
        QByteArray request = phone.call(upload, data);
        std::optional<qint64> announced;
        if (kind == QLatin1String("other television")) {
            Phone stranger(phone_seal::newKeyPair().publicKey);
            // The box is still sealed to a different television's key, so a known public key in
            // front must not help.
            stranger.publicKey = phone.publicKey; // even with a paired phone's key in front
            request = stranger.seal(upload, data);
        } else if (kind == QLatin1String("unpaired phone")) {
            Phone stranger(m_listener->publicKey());
            request = stranger.seal(upload, data);
        } else if (kind == QLatin1String("borrowed key")) {
            Phone stranger(m_listener->publicKey());
            // The first 32 bytes are the sender's public key. Swapping them leaves a nonce and box
            // made with the stranger's secret key, which cannot be opened under the paired phone's
            // key.
            request = phone.publicKey + stranger.seal(upload, data).mid(32);
        } else if (kind == QLatin1String("tampered")) {
            // One flipped bit inside the box is enough for its authentication to fail.
            request[request.size() - 3] = char(request[request.size() - 3] ^ 1);
        } else if (kind == QLatin1String("replayed")) {
            // The first sending must succeed and raise its event. The spy is then cleared, so the
            // final count of zero speaks only about the second sending.
            const QByteArray first = phone.call({{"op", "text"}, {"value", "bir kez"}});
            QCOMPARE(post(first).status, 200);
            QTRY_COMPARE(events.size(), 1);
            events.clear();
            request = first;
        } else if (kind == QLatin1String("old session")) {
            // The request was sealed before these calls. Each hello opens another session, and
            // kSessionsPerPhone of them push the request's session out.
            for (int i = 0; i < PhoneListener::kSessionsPerPhone; ++i)
                QCOMPARE(sealedCall(phone, phone.seal({{"op", "hello"}})).value("ok", false), true);
        } else if (kind == QLatin1String("truncated")) {
            // exchange() computes Content-Length from the shortened body, so the HTTP request is
            // whole and only the seal is broken.
            request.chop(7);
        } else if (kind == QLatin1String("tiny")) {
            request = request.first(phone_seal::kMinSealed - 1);
        } else if (kind == QLatin1String("oversized")) {
            // Only 64 bytes are sent, so a refusal here can come only from the announced length,
            // before the body is there.
            request = request.first(64);
            announced = phone_seal::kMaxSealed + 1;
        } else if (kind == QLatin1String("bad header")) {
            // The length field says 0x4000 = 16384 bytes, but only the two of "{}" follow. The
            // explicit size 6 is needed because the literal contains zero bytes. It is sealed
            // properly, since Phone::seal always writes a true length, so the fault is met only
            // after opening.
            QByteArray plain("\x00\x00\x40\x00{}", 6);
            const QByteArray key = phone_seal::sharedKey(m_listener->publicKey(), phone.secretKey);
            request = phone_seal::sealRequest(phone.publicKey, key, plain);
        } else if (kind == QLatin1String("cut connection")) {
            announced = request.size() + 100;
        }
        const Answer answer = post(request, announced);
        QCOMPARE(answer.status, status);
        QTest::qWait(50);
        QCOMPARE(events.size(), 0);
        QCOMPARE(receivedFiles(), QStringList());
    }

    // A file in pieces: stored as the companions' are, reported only once
    // every byte is there, resumed only by the same file, never written
    // over by a different one.
    void filesInPiecesAndResume()
    {
        Phone phone = pairedPhone();
        QCoreApplication::processEvents(); // its "paired" event
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        // Two full pieces and a short one, so three uploads are needed and the last is not a full
        // piece.
        const qint64 total = 2 * phone_seal::kMaxData + 12345;
        const QByteArray content = pattern(total, 'p');
        const std::string name = "../Tatil Fotoğrafı 1.jpg";
        // The stored name has lost the "../", and each of the two letters outside ASCII, "ğ" and
        // "ı", has become an underscore.
        const QString stored = received(QStringLiteral("Tatil Foto_raf_ 1.jpg"));

        Json head = sealedCall(phone, phone.call({{"op", "head"}, {"name", name}}));
        // Here and below, the default given to value() differs from the expected result, so a
        // member missing from the answer fails the check instead of passing by accident.
        QCOMPARE(head.value("held", -1), 0);
        QCOMPARE(head.value("writable", false), true);

        Json answer = sealedCall(phone, phone.call({{"op", "file"}, {"name", name}, {"offset", 0}, {"total", total}},
                                                   content.first(phone_seal::kMaxData)));
        QCOMPARE(answer.value("bytes", qint64(-1)), phone_seal::kMaxData);
        QCOMPARE(answer.value("done", true), false);
        QTest::qWait(50);
        QCOMPARE(events.size(), 0); // not all there: not reported

        // The page comes back: the held prefix is judged by its digest.
        head = sealedCall(phone, phone.call({{"op", "head"}, {"name", name}}));
        QCOMPARE(head.value("held", qint64(-1)), phone_seal::kMaxData);
        const QByteArray right = prefixDigest(content.first(phone_seal::kMaxData));
        // Same length but other bytes, so only the digest can tell the two apart.
        const QByteArray wrong = prefixDigest(pattern(phone_seal::kMaxData, 'q'));
        answer = sealedCall(phone, phone.call({{"op", "check"},
                                               {"name", name},
                                               {"held", phone_seal::kMaxData},
                                               {"digest", b64(wrong).toStdString()}}));
        QCOMPARE(answer.value("same", true), false);
        // The digest is right for what is stored but the stated length is one byte short, so both
        // have to match before a resume is allowed.
        answer = sealedCall(phone, phone.call({{"op", "check"},
                                               {"name", name},
                                               {"held", phone_seal::kMaxData - 1},
                                               {"digest", b64(right).toStdString()}}));
        QCOMPARE(answer.value("same", true), false);
        answer = sealedCall(phone, phone.call({{"op", "check"},
                                               {"name", name},
                                               {"held", phone_seal::kMaxData},
                                               {"digest", b64(right).toStdString()}}));
        QCOMPARE(answer.value("same", false), true);

        // A piece that does not follow what is held changes nothing.
        answer = sealedCall(phone, phone.call({{"op", "file"}, {"name", name}, {"offset", 100}, {"total", total}},
                                              content.mid(100, 100)));
        // The bytes themselves match the stored ones at that place; the offset alone is the reason
        // for refusal, and the answer says where to go on.
        QCOMPARE(answer.value("error", ""), "offset_mismatch");
        QCOMPARE(answer.value("expectedOffset", qint64(-1)), phone_seal::kMaxData);
        // Nor does one that would run past the announced size.
        answer = sealedCall(phone, phone.call({{"op", "file"},
                                               {"name", name},
                                               {"offset", phone_seal::kMaxData},
                                               {"total", phone_seal::kMaxData + 10}},
                                              content.mid(phone_seal::kMaxData, 11)));
        QCOMPARE(answer.value("error", ""), "offset_mismatch");
        QCOMPARE(QFileInfo(stored).size(), phone_seal::kMaxData);

        // Runs twice, at kMaxData and at 2 * kMaxData. On the second pass mid() yields only the
        // remaining 12345 bytes, and the answer's "bytes" stops at the total.
        for (qint64 offset = phone_seal::kMaxData; offset < total; offset += phone_seal::kMaxData) {
            answer =
                sealedCall(phone, phone.call({{"op", "file"}, {"name", name}, {"offset", offset}, {"total", total}},
                                             content.mid(offset, phone_seal::kMaxData)));
            QCOMPARE(answer.value("bytes", qint64(-1)), std::min(total, offset + phone_seal::kMaxData));
        }
        QCOMPARE(answer.value("done", false), true);
        QCOMPARE(answer.value("name", ""), "Tatil Foto_raf_ 1.jpg");
        // One event for three pieces; the first piece raised none, as checked above.
        QTRY_COMPARE(events.size(), 1);
        QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().type, ReceiverEventType::file);
        QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().message, QStringLiteral("Tatil Foto_raf_ 1.jpg"));
        QFile file(stored);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);

        // A linked folder under "Received" carries no write elsewhere.
        const QString outside = m_home.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        // The link sits inside the received folder but leads out of it, so checking the name alone
        // would not notice. "head" already reports it as not writable, and the upload must fail
        // even if the phone goes ahead.
        QVERIFY(QFile::link(outside, received(QStringLiteral("linked"))));
        head = sealedCall(phone, phone.call({{"op", "head"}, {"name", "linked/x.bin"}}));
        QCOMPARE(head.value("writable", true), false);
        answer = sealedCall(phone, phone.call({{"op", "file"}, {"name", "linked/x.bin"}, {"offset", 0}, {"total", 3}},
                                              QByteArray("abc")));
        QCOMPARE(answer.value("error", ""), "receiver_error");
        QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList());

        // An empty file is a file too.
        answer = sealedCall(phone, phone.call({{"op", "file"}, {"name", "bos.txt"}, {"offset", 0}, {"total", 0}}));
        QCOMPARE(answer.value("done", false), true);
        QVERIFY(QFileInfo(received(QStringLiteral("bos.txt"))).isFile());
    }

    // The television shows the page's address beside the pairing card, as a
    // QR code a phone's camera reads, and draws it again when the secret
    // changes; the pairing card stays as it was.
    void screenShowsThePhoneCode()
    {
        auto storage = std::make_shared<MemorySecureStorage>();
        AppController controller(std::make_unique<PlatformBridge>(), storage);
        // Set by hand because no start-up runs here; the screen is built as if the controller had
        // finished loading on a television.
        testing::stateOf(controller).isLoading = false;
        testing::stateOf(controller).isTelevision = true;
        ControllerTestHook::server(controller) = testing::plainTvServer(storage);
        controller.server()->setPorts(0, 0);
        testing::wait(controller.server()->start());
        // Started before the screen is built, so the screen has an address to show from the
        // beginning.
        auto phones = new PhoneListener(controller.server());
        phones->setPort(testing::freePort(false));
        phones->start();

        TvReceiverScreen screen(&controller);
        screen.resize(1920, 1080);
        screen.show();
        // Positions and sizes are only meaningful once the window is laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QWidget *phoneCard = screen.findChild<QWidget *>(QStringLiteral("phoneCard"));
        QWidget *pairingCard = screen.findChild<QWidget *>(QStringLiteral("pairingCard"));
        QVERIFY(phoneCard && pairingCard);
        QVERIFY(phoneCard->isVisible());
        auto phoneQr = phoneCard->findChild<QrCodeView *>();
        const QString address = phones->pageAddress(LocalTvServer::_localIpv4());
        QCOMPARE(phoneQr->payload(), std::optional<QString>(address));
        // Beside the pairing card, which keeps its width and the screen's edge.
        QCOMPARE(pairingCard->width(), 350);
        // right() is x + width - 1, hence the extra 1. A 350 wide card at x = 1506 has right() =
        // 1855, and 1920 - 1855 - 1 = 64.
        QCOMPARE(screen.width() - pairingCard->geometry().right() - 1, 64);
        QVERIFY(phoneCard->geometry().right() < pairingCard->geometry().left());
        // Centres are whole pixels, so cards of different heights can differ by one when aligned.
        QVERIFY(qAbs(phoneCard->geometry().center().y() - pairingCard->geometry().center().y()) <= 1);

        const QString pairing = testing::wait(controller.server()->pairingQrPayload());
        // Both codes must be readable in one picture of the screen. zbarCodes() sorts what it
        // finds, so the expected list has to be written in sorted order, the address first.
        QTRY_COMPARE(zbarCodes(screen.grab().toImage(), m_home.path()), QStringList({address, pairing}));

        // Wrong secrets renew it; the screen follows the notification.
        QObject::connect(phones, &PhoneListener::pageAddressRenewed, &controller, [&] { controller.notify(); });
        QObject::connect(&controller, &AppController::changed, &screen, [&] { screen.refresh(); });
        for (int i = 0; i < PhoneListener::kWrongSecretLimit; ++i) {
            Phone guesser(phones->publicKey());
            // The port is passed because post() otherwise talks to the shared listener, whose
            // secret is not the one shown on this screen.
            post(guesser.seal({{"op", "pair"}, {"secret", "AAAA"}}), {}, phones->port());
        }
        const QString renewed = phones->pageAddress(LocalTvServer::_localIpv4());
        QVERIFY(renewed != address);
        QTRY_COMPARE(phoneQr->payload(), std::optional<QString>(renewed));
    }

    // The upload socket: a sealed upgrade of the session, then pieces sealed
    // as on "/api", each answered in order; the file is reported once, when
    // its last byte is written, and the socket's place is given back.
    void uploadSocketCarriesAFile()
    {
        // The inner block destroys the client socket, so the checks after it see the listener once
        // the connection has gone.
        Phone phone = pairedPhone();
        QCoreApplication::processEvents(); // its "paired" event
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        const qint64 total = phone_seal::kMaxData + 777;
        const QByteArray content = pattern(total, 'w');
        {
            UploadSocket upload(m_listener->port(), phone.call({{"op", "upload"}, {"id", "u"}}));
            // The listener answers the upgrade with a sealed message of its own; pieces are sent
            // only after it has come.
            const auto ready = upload.next(0);
            QVERIFY2(ready, qPrintable(upload.closeReason));
            QCOMPARE(phone.open(*ready).value_or(Json()).value("id", ""), "u");
            // Both pieces go before the first answer, as the page sends them.
            for (qint64 offset = 0; offset < total; offset += phone_seal::kMaxData)
                upload.socket.sendBinaryMessage(
                    phone.call({{"op", "file"}, {"name", "yol.mp4"}, {"offset", offset}, {"total", total}, {"id", "f"}},
                               content.mid(offset, phone_seal::kMaxData)));
            const auto first = upload.next(1);
            QVERIFY(first);
            // Answers come in the order of the pieces, and "bytes" is the amount held so far:
            // kMaxData after the first, the whole total after the second.
            QCOMPARE(phone.open(*first).value_or(Json()).value("bytes", qint64(-1)), phone_seal::kMaxData);
            const auto second = upload.next(2);
            QVERIFY(second);
            const Json last = phone.open(*second).value_or(Json());
            QCOMPARE(last.value("bytes", qint64(-1)), total);
            QCOMPARE(last.value("done", false), true);
            QCOMPARE(last.value("id", ""), "f");
            QTRY_COMPARE(events.size(), 1);
            QCOMPARE(events.at(0).at(0).value<ReceiverEvent>().type, ReceiverEventType::file);
            QFile file(received(QStringLiteral("yol.mp4")));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(file.readAll() == content);
            QCOMPARE(m_listener->m_uploadSockets, 1);
        }
        // Closing reaches the listener through the event loop, so the counters are waited for. The
        // gate's count must fall to zero as well, or the address would lose a connection place
        // with each upload.
        QTRY_COMPARE(m_listener->m_uploadSockets, 0);
        QTRY_COMPARE(m_listener->m_gate->held(), 0);
        QVERIFY(m_listener->m_upgrading.isEmpty());
    }

    void uploadSocketRefusals_data()
    {
        // A kind ending in "upgrade" is refused at the handshake; the others open a good socket
        // first and fail on a later message. An empty reason means that only the close code is
        // compared.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("code");
        const int policy = int(QWebSocketProtocol::CloseCodePolicyViolated);
        QTest::newRow("upgrade not sealed") << "unsealed upgrade" << "not_sealed" << policy;
        QTest::newRow("upgrade played again") << "replayed upgrade" << "replayed" << policy;
        QTest::newRow("upgrade from a phone nobody paired") << "unpaired upgrade" << "unknown_phone" << policy;
        QTest::newRow("upgrade for another request") << "other op upgrade" << "bad_message" << policy;
        QTest::newRow("message not sealed") << "unsealed message" << "not_sealed" << policy;
        QTest::newRow("message played again") << "replayed message" << "replayed" << policy;
        QTest::newRow("message of another paired phone") << "other phone" << "other_phone" << policy;
        QTest::newRow("message under another key") << "other key" << "not_sealed" << policy;
        QTest::newRow("message of another session") << "other session" << "unknown_session" << policy;
        QTest::newRow("message not a piece of file") << "other op" << "bad_message" << policy;
        QTest::newRow("more pieces ahead than the page sends") << "too many ahead" << "too_many" << policy;
        QTest::newRow("message larger than a piece")
            << "oversized" << "" << int(QWebSocketProtocol::CloseCodeTooMuchData);
    }
    // Every refusal closes the socket with nothing more stored or reported:
    // a piece accepted before it stays, the refused one and all after it
    // are never written.
    void uploadSocketRefusals()
    {
        // In the message rows numbers and offsets continue from an accepted first piece, so the
        // refused message differs from a good one in the one respect its row names.
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(int, code);
        Phone phone = pairedPhone();
        Phone other = pairedPhone("Öteki");
        QCoreApplication::processEvents(); // their "paired" events
        QSignalSpy events(m_listener.get(), &PhoneListener::events);
        // Pieces are 10 bytes and no row gets more than two accepted, so at most 20 of the 30
        // bytes are held. The file is never complete, and no file event is due in any row.
        const Json piece{{"op", "file"}, {"name", "r.bin"}, {"offset", 0}, {"total", 30}};
        QByteArray upgrade = phone.call({{"op", "upload"}});
        if (kind == QLatin1String("unsealed upgrade")) {
            upgrade[upgrade.size() - 1] = char(upgrade[upgrade.size() - 1] ^ 1);
        } else if (kind == QLatin1String("replayed upgrade")) {
            // The first socket uses the upgrade up and closes at the end of this block; the second
            // then presents the same bytes.
            UploadSocket first(m_listener->port(), upgrade);
            QVERIFY(first.next(0));
        } else if (kind == QLatin1String("unpaired upgrade")) {
            Phone stranger(m_listener->publicKey());
            // The session is real and the number is ahead of those used, so the unknown key is all
            // that is left to refuse.
            upgrade = stranger.seal({{"op", "upload"}, {"s", b64(phone.session).toStdString()}, {"n", 1000}});
        } else if (kind == QLatin1String("other op upgrade")) {
            upgrade = phone.call({{"op", "text"}, {"value", "x"}});
        }
        UploadSocket upload(m_listener->port(), upgrade);
        if (kind.endsWith(QLatin1String("upgrade"))) {
            // Not even the ready answer may come; the socket closes straight away.
            QCOMPARE(upload.next(0), std::nullopt);
        } else {
            QVERIFY2(upload.next(0), qPrintable(upload.closeReason));
            // A first piece that is accepted.
            upload.socket.sendBinaryMessage(phone.call(piece, QByteArray(10, 'a')));
            QVERIFY(upload.next(1));
            Json rest = piece;
            rest["offset"] = 10;
            // On its own this is the valid second piece, following the 10 bytes already held; most
            // branches below replace it.
            QByteArray message = phone.call(rest, QByteArray(10, 'b'));
            if (kind == QLatin1String("unsealed message")) {
                // The paired phone's key is in front and there are enough bytes for a box, so the
                // refusal has to come from opening it.
                message = phone.publicKey + QByteArray(200, 'x');
            } else if (kind == QLatin1String("replayed message")) {
                // Sent once here and accepted, which brings the file to 20 bytes; the same bytes
                // go out again further down.
                upload.socket.sendBinaryMessage(message);
                QVERIFY(upload.next(2));
            } else if (kind == QLatin1String("other phone")) {
                // This phone is paired as well and seals with its own key, but the socket belongs
                // to the phone that opened it, even when the session named is the right one.
                other.session = phone.session;
                message = other.call(rest, QByteArray(10, 'b'));
            } else if (kind == QLatin1String("other key")) {
                Phone stranger(m_listener->publicKey());
                message = phone.publicKey + stranger.call(rest, QByteArray(10, 'b')).mid(32);
            } else if (kind == QLatin1String("other session")) {
                const QByteArray mine = phone.session;
                // The phone's key is unchanged and the session new and valid in itself, but not
                // the one the socket was opened with.
                QCOMPARE(sealedCall(phone, phone.seal({{"op", "hello"}})).value("ok", false), true);
                const Json hello = sealedCall(phone, phone.seal({{"op", "hello"}}));
                phone.session = QByteArray::fromBase64(QByteArray::fromStdString(hello.value("session", "")),
                                                       QByteArray::Base64UrlEncoding);
                QVERIFY(phone.session != mine);
                message = phone.call(rest, QByteArray(10, 'b'));
            } else if (kind == QLatin1String("other op")) {
                message = phone.call({{"op", "text"}, {"value", "soket"}});
            } else if (kind == QLatin1String("too many ahead")) {
                // In one go, before the television has opened any of them.
                upload.socket.sendBinaryMessage(message);
                Json more = rest;
                more["offset"] = 20;
                upload.socket.sendBinaryMessage(phone.call(more, QByteArray(10, 'c')));
                // The third piece ahead. With the two just sent it exceeds what may wait, and
                // since the file must still hold only the first 10 bytes, the pieces already
                // waiting are dropped too.
                message = phone.call(more, QByteArray(10, 'c'));
            } else if (kind == QLatin1String("oversized")) {
                // The data alone takes up the largest piece plus the largest header, so with the
                // real header and the seal added the message is over any permitted size.
                message = phone.call(rest, QByteArray(phone_seal::kMaxData + phone_seal::kMaxHeader, 'b'));
            }
            // After the refused message, one that would be accepted.
            const qsizetype seen = upload.messages.size();
            upload.socket.sendBinaryMessage(message);
            Json last = piece;
            // After the replay row's accepted second piece the file holds 20 bytes, elsewhere 10,
            // so this piece would follow on directly.
            last["offset"] = kind == QLatin1String("replayed message") ? 20 : 10;
            upload.socket.sendBinaryMessage(phone.call(last, QByteArray(10, 'c')));
            QCOMPARE(upload.next(seen), std::nullopt);
        }
        // Comparing the optional also catches a socket that merely fell silent: next() returns
        // nullopt then too, but closeCode is still empty.
        QCOMPARE(upload.closeCode, std::optional<int>(code));
        if (!reason.isEmpty())
            QCOMPARE(upload.closeReason, reason);
        QTest::qWait(50);
        QCOMPARE(events.size(), 0);
        const QString stored = received(QStringLiteral("r.bin"));
        if (kind.endsWith(QLatin1String("upgrade"))) {
            QVERIFY(!QFile::exists(stored));
        } else {
            QFile file(stored);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The content shows how far writing went: "a" alone, or "a" and "b" in the replay row.
            // The "c" bytes sent after the refusal must not appear anywhere.
            QCOMPARE(file.readAll(),
                     kind == QLatin1String("replayed message") ? QByteArray(10, 'a') + QByteArray(10, 'b')
                                                               : QByteArray(10, 'a'));
        }
        QTRY_COMPARE(m_listener->m_uploadSockets, 0);
    }

    // Upload sockets open at once are bounded: one more is refused as busy
    // (the page sends over HTTP then).
    void uploadSocketsBounded()
    {
        Phone phone = pairedPhone();
        std::vector<std::unique_ptr<UploadSocket>> open;
        for (int i = 0; i < PhoneListener::kMaxUploadSockets; ++i) {
            open.push_back(std::make_unique<UploadSocket>(m_listener->port(), phone.call({{"op", "upload"}})));
            // Waiting for the ready answer makes sure this socket is counted before the next one
            // asks.
            QVERIFY(open.back()->next(0));
        }
        // A fresh, valid upgrade from a paired phone, so the bound alone can refuse it.
        UploadSocket extra(m_listener->port(), phone.call({{"op", "upload"}}));
        QCOMPARE(extra.next(0), std::nullopt);
        QCOMPARE(extra.closeReason, QStringLiteral("busy"));
        open.clear();
        QTRY_COMPARE(m_listener->m_uploadSockets, 0);
    }

    // The same bounds on connections as the HTTPS listener: one address
    // holds at most kPerAddress of them; the next is closed at once.
    void connectionsPerAddressBounded()
    {
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // Everything in this process connects from the loopback address, so the 16 idle
        // connections all count against one address.
        for (int i = 0; i < 16; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, m_listener->port());
            QVERIFY(idle.back()->waitForConnected(5000));
        }
        // waitForConnected() can succeed before the listener has taken the connection in. Running
        // the event loop lets it accept all 16, so the next one is truly the seventeenth.
        QTest::qWait(100);
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, m_listener->port());
        // The connection itself still succeeds at the system level; the refusal shows as the
        // listener closing it right afterwards.
        QVERIFY(extra.waitForConnected(5000));
        QTRY_COMPARE(extra.state(), QAbstractSocket::UnconnectedState);
        idle.clear();
        // The listener learns of the closed sockets only through the event loop, and without this
        // pause the next request could still be counted as one too many.
        QTest::qWait(100);
        // Room again once they are gone.
        const Answer page = testing::wait(exchange(m_listener->port(), "GET / HTTP/1.1", {}));
        QCOMPARE(page.status, 200);
    }
};

// Unlike the guiless tests, this one shows a real screen and grabs its picture, so it needs the
// full widget application.
QTEST_MAIN(PhoneListenerTest)
#include "tst_phone.moc"
