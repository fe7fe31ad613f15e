// The receiver's own TLS stream, against clients written apart from it (Qt's
// QSslSocket, a bare TCP socket, openssl s_client) on loopback: what Qt's
// server socket used to get right for us and the stream now must.

#include "receiver/connection_gate.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/tls_stream.h"
#include "services/secure_storage.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "support/tv_server.h"

#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

// Status and body of the first whole answer in `bytes`; status 0 while it
// is not whole.
std::pair<int, QByteArray> answerIn(const QByteArray &bytes)
{
    const qsizetype head = bytes.indexOf("\r\n\r\n");
    if (head < 0)
        return {0, {}};
    const qsizetype field = bytes.toLower().indexOf("content-length: ");
    if (field < 0 || field > head)
        return {0, {}};
    const qsizetype length = bytes.mid(field + 16, bytes.indexOf("\r\n", field) - field - 16).toLongLong();
    if (bytes.size() < head + 4 + length)
        return {0, {}};
    return {bytes.mid(9, 3).toInt(), bytes.mid(head + 4, length)};
}

} // namespace

class TlsStreamTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::unique_ptr<LocalTvServer> m_server;

    ConnectionGate *gate() const { return m_server->findChild<ConnectionGate *>(); }

    std::unique_ptr<QSslSocket> connected()
    {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        return socket;
    }

    // The device description, on a connection of its own.
    int deviceStatus()
    {
        auto socket = connected();
        if (!QTest::qWaitFor([&] { return socket->isEncrypted(); }, 10000))
            return -1;
        socket->write("GET /v1/device HTTP/1.1\r\nhost: tv\r\n\r\n");
        QByteArray in;
        const bool whole = QTest::qWaitFor([&] { return answerIn(in += socket->readAll()).first != 0; }, 10000);
        return whole ? answerIn(in).first : -1;
    }

    QByteArray runOpenSsl(const QStringList &arguments, const QByteArray &input)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        process.write(input);
        process.closeWriteChannel();
        // The loop serves the handshake meanwhile.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000))
            return "openssl did not end";
        return process.readAllStandardOutput();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        m_storage = std::make_shared<MemorySecureStorage>();
        m_server = testing::plainTvServer(m_storage);
        testing::startOnFreePorts(*m_server);
        QVERIFY(gate());
    }

    void cleanupTestCase() { m_server.reset(); }

    // Many records arrive in one read from the kernel; a stream that takes
    // one record per readiness of the socket waits for ever on the rest.
    void requestInOneByteRecords_data()
    {
        QTest::addColumn<int>("pauseEvery"); // bytes between pauses; 0: none
        QTest::newRow("all at once") << 0;
        QTest::newRow("with pauses") << 7;
    }

    void requestInOneByteRecords()
    {
        QFETCH(int, pauseEvery);
        auto socket = connected();
        QTRY_VERIFY(socket->isEncrypted());
        // Two requests back to back: the second waits in the stream while
        // the first is answered.
        const QByteArray requests = "GET /v1/device HTTP/1.1\r\nhost: tv\r\n\r\n"
                                    "POST /v1/pair HTTP/1.1\r\ncontent-length: 12\r\n\r\n{\"code\":\"1\"}";
        for (qsizetype i = 0; i < requests.size(); ++i) {
            socket->write(requests.constData() + i, 1);
            socket->flush(); // one record per byte
            if (pauseEvery && i % pauseEvery == 0)
                QTest::qWait(1);
        }
        QByteArray in;
        QTRY_VERIFY((in += socket->readAll(), answerIn(in).first != 0));
        const auto [status, body] = answerIn(in);
        QCOMPARE(status, 200);
        QCOMPARE(Json::parse(body.toStdString()).value("name", ""), LocalTvServer::kDeviceName.toStdString());
        in.remove(0, in.indexOf("\r\n\r\n") + 4 + body.size());
        QTRY_VERIFY((in += socket->readAll(), answerIn(in).first != 0));
        QCOMPARE(answerIn(in).first, 401); // a wrong code, read whole
    }

    // A peer that sends requests and never reads the answers: what waits for
    // it stays bounded, others are served meanwhile, and it is closed when it
    // has taken nothing for the time a request may take.
    void peerThatStopsReading()
    {
        QTRY_COMPARE(gate()->held(), 0);
        // Python's ssl client, not QSslSocket: that one stops sending when
        // its own read buffer is full, and the server would never be tested.
        // A small receive buffer, so that the kernel holds few answers.
        const QString script = QStringLiteral(R"(
import socket, ssl, sys, time
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.connect(("127.0.0.1", int(sys.argv[1])))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
tls = context.wrap_socket(raw)
print("encrypted", flush=True)
tls.sendall(b"GET /v1/device HTTP/1.1\r\nhost: tv\r\n\r\n" * 40000)
time.sleep(120)
)");
        QProcess peer;
        peer.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, QString::number(m_server->apiPort())});
        QVERIFY(peer.waitForStarted());
        QByteArray said;
        QTRY_VERIFY2((said += peer.readAllStandardOutput()).contains("encrypted"),
                     (said + peer.readAllStandardError()).constData());

        // Over 40 MB of answers are asked for; the kernel's buffers take a
        // few, the rest must stay with the peer.
        qsizetype most = 0;
        for (int i = 0; i < 30; ++i) {
            QTest::qWait(100);
            for (TlsStream *stream : gate()->findChildren<TlsStream *>())
                most = std::max(most, stream->bytesToWrite());
        }
        QVERIFY2(most <= TlsStream::kPendingLimit + 4096, qPrintable(QString::number(most)));
        QVERIFY(most > 0); // it did stop reading, or this shows nothing
        QCOMPARE(deviceStatus(), 200);

        // Closed by its deadline, though it keeps its end open.
        QTRY_VERIFY_WITH_TIMEOUT(gate()->held() == 0,
                                 int(2 * std::chrono::milliseconds(TlsStream::kStallLimit).count()));
        QCOMPARE(peer.state(), QProcess::Running);
        peer.kill();
        peer.waitForFinished();
    }

    // Whatever point a peer leaves at, its place is given back and nobody
    // else notices.
    void peerLeavesEarly_data()
    {
        QTest::addColumn<QByteArray>("plain");     // sent before any TLS; empty: a TLS client
        QTest::addColumn<QByteArray>("encrypted"); // sent after the handshake
        QTest::addColumn<bool>("reset");
        // A TLS record that starts a client hello and stops short.
        const QByteArray hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + QByteArray(20, 'r'), 31);
        QTest::newRow("mid-handshake, closed") << hello << QByteArray() << false;
        QTest::newRow("mid-handshake, reset") << hello << QByteArray() << true;
        QTest::newRow("after the handshake") << QByteArray() << QByteArray() << false;
        QTest::newRow("mid-head") << QByteArray() << QByteArray("GET /v1/device HTTP/1.1\r\nho") << false;
        QTest::newRow("mid-body") << QByteArray()
                                  << QByteArray("POST /v1/pair HTTP/1.1\r\ncontent-length: 100\r\n\r\n{\"co") << false;
        QTest::newRow("mid-body, reset") << QByteArray()
                                         << QByteArray("POST /v1/pair HTTP/1.1\r\ncontent-length: 100\r\n\r\n{\"co")
                                         << true;
    }

    void peerLeavesEarly()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, encrypted);
        QFETCH(bool, reset);
        QTRY_COMPARE(gate()->held(), 0);
        std::unique_ptr<QTcpSocket> socket;
        if (!plain.isEmpty()) {
            socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QStringLiteral("127.0.0.1"), m_server->apiPort());
            QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState);
            socket->write(plain);
        } else {
            auto tls = connected();
            QTRY_VERIFY(tls->isEncrypted());
            tls->write(encrypted);
            socket = std::move(tls);
        }
        QTRY_COMPARE(gate()->held(), 1);
        QTest::qWait(50); // the server has read what was sent
        if (reset) {
            socket->setSocketOption(QAbstractSocket::KeepAliveOption, 0);
            socket->abort();
        } else {
            socket->disconnectFromHost();
        }
        QTRY_COMPARE(gate()->held(), 0);
        QCOMPARE(deviceStatus(), 200);
    }

    // One that connects and says nothing is closed at the handshake's limit.
    void silentPeerIsClosedAtTheHandshakeLimit()
    {
        QTRY_COMPARE(gate()->held(), 0);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_COMPARE(gate()->held(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 2 * gate()->handshakeTimeout());
        QCOMPARE(gate()->held(), 0);
    }

    // The protocol and cipher policy Qt's server had: TLS 1.2 and 1.3, no
    // finite-field DH, the server's own order.
    void cipherPolicy_data()
    {
        QTest::addColumn<QStringList>("offer");
        QTest::addColumn<QByteArray>("chosen"); // empty: refused
        const QString tls12 = QStringLiteral("-tls1_2");
        QTest::newRow("ECDHE, AES-GCM") << QStringList{tls12, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}
                                        << QByteArray("ECDHE-RSA-AES128-GCM-SHA256");
        QTest::newRow("RSA key exchange, CBC")
            << QStringList{tls12, "-cipher", "AES128-SHA"} << QByteArray("AES128-SHA");
        QTest::newRow("finite-field DH") << QStringList{tls12, "-cipher", "DHE-RSA-AES128-GCM-SHA256"} << QByteArray();
        QTest::newRow("server's order") << QStringList{tls12, "-cipher", "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"}
                                        << QByteArray("ECDHE-RSA-AES256-GCM-SHA384");
        QTest::newRow("TLS 1.3") << QStringList{"-tls1_3"} << QByteArray("TLS_AES_256_GCM_SHA384");
        QTest::newRow("TLS 1.1") << QStringList{"-tls1_1", "-cipher", "ALL@SECLEVEL=0"} << QByteArray();
    }

    void cipherPolicy()
    {
        QFETCH(QStringList, offer);
        QFETCH(QByteArray, chosen);
        const QByteArray out = runOpenSsl(QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                                      QStringLiteral("127.0.0.1:%1").arg(m_server->apiPort())}
                                              + offer,
                                          {});
        if (chosen.isEmpty())
            QVERIFY2(!out.contains(", Cipher is ") || out.contains("Cipher is (NONE)"), out.constData());
        else
            QVERIFY2(out.contains(", Cipher is " + chosen + "\n"), out.constData());
    }

    // A client that kept its session resumes it on its next connection (no
    // key operation), with TLS 1.2 and 1.3; no ALPN protocol is chosen.
    void sessionsResume_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("TLS 1.2") << QStringLiteral("-tls1_2");
        QTest::newRow("TLS 1.3") << QStringLiteral("-tls1_3");
    }

    void sessionsResume()
    {
        QFETCH(QString, version);
        const QString session = m_home.filePath(QStringLiteral("session") + version);
        const QStringList common{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                 QStringLiteral("127.0.0.1:%1").arg(m_server->apiPort()), version,
                                 QStringLiteral("-ign_eof")};
        // The answer is waited for: a TLS 1.3 ticket comes after the handshake.
        const QByteArray request = "GET /v1/device HTTP/1.1\r\nconnection: close\r\n\r\n";
        const QByteArray first = runOpenSsl(common
                                                + QStringList{QStringLiteral("-sess_out"), session,
                                                              QStringLiteral("-alpn"), QStringLiteral("h2,http/1.1")},
                                            request);
        QVERIFY2(first.contains("\nNew, "), first.constData());
        QVERIFY2(first.contains("No ALPN negotiated"), first.constData());
        QVERIFY(first.contains("HTTP/1.1 200 OK"));
        const QByteArray second = runOpenSsl(common + QStringList{QStringLiteral("-sess_in"), session}, request);
        QVERIFY2(second.contains("\nReused, "), second.constData());
        QVERIFY(second.contains("HTTP/1.1 200 OK"));
    }
};

QTEST_GUILESS_MAIN(TlsStreamTest)
#include "tst_tls_stream.moc"
