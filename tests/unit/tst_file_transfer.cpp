// What the receiver holds after HEAD and POST "/v1/file" for every kind of
// target and offset, asked by a client written apart from the product
// (Python's ssl + http.client) over real TLS: malformed offsets, targets that
// are not regular files, the digest of a held file's tail, and an upload that
// takes over from a connection that died without a word.

#include "domain/file_tail.h"
#include "receiver/device_identity.h"
#include "receiver/file_receiver.h"
#include "receiver/local_tv_server.h"
#include "services/secure_storage.h"
#include "support/https_probe.h"
#include "support/support_files.h"
#include "support/task_wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray pattern(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 31 + i / 997);
    return bytes;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

constexpr char kAbsent[] = "<absent>";

} // namespace

class FileTransferTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::unique_ptr<LocalTvServer> m_server;
    QString m_token;

    QString target(const QString &name) const { return FileReceiver::receivedFolder() + QLatin1Char('/') + name; }
    QString outside() const { return m_home.filePath(QStringLiteral("outside.bin")); }

    // One request with the independent client; its answer as JSON.
    Json one(const QByteArray &method, const QByteArray &name, const Json &extra, std::optional<QByteArray> body)
    {
        Json headers{{"authorization", "Bearer " + ss(m_token)}, {"x-file-name", name.toStdString()}};
        for (auto &[key, value] : extra.items())
            headers[key] = value;
        Json request{{"method", method.toStdString()}, {"path", "/v1/file"}, {"headers", headers}};
        if (body)
            request["body"] = body->toBase64().toStdString();
        return testing::httpsExchange(m_server->apiPort(), Json::array({request})).at(0);
    }

    // The targets a row starts from, all in a fresh "Received".
    void prepare(const QString &setup)
    {
        QDir(FileReceiver::receivedFolder()).removeRecursively();
        QDir().mkpath(FileReceiver::receivedFolder());
        writeAll(outside(), "outside, never to be written");
        const QString path = target(QStringLiteral("t.bin"));
        if (setup == QLatin1String("held"))
            writeAll(path, pattern(1000, 'h'));
        else if (setup == QLatin1String("held big"))
            writeAll(path, pattern(kTailDigestWindow + 500000, 'H'));
        else if (setup == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        else if (setup == QLatin1String("fifo"))
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (setup == QLatin1String("link"))
            QVERIFY(QFile::link(outside(), path));
    }
    QByteArray heldBefore(const QString &setup) const
    {
        if (setup == QLatin1String("held"))
            return pattern(1000, 'h');
        if (setup == QLatin1String("held big"))
            return pattern(kTailDigestWindow + 500000, 'H');
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        m_storage = std::make_shared<MemorySecureStorage>();
        m_server = std::make_unique<LocalTvServer>(
            std::make_shared<DeviceIdentity>(m_storage), [](Json) -> QCoro::Task<Json> { co_return Json::object(); },
            []() -> QCoro::Task<> { co_return; }, m_storage);
        m_server->setPorts(testing::freePort(false), testing::freePort(true));
        testing::wait(m_server->start());
        const std::string code = ss(m_server->pairCode());
        Json pairing{{"method", "POST"}, {"path", "/v1/pair"}, {"headers", Json::object()}};
        pairing["body"] =
            QByteArray::fromStdString(Json{{"code", code}, {"clientName", "test"}}.dump()).toBase64().toStdString();
        const Json answer = testing::httpsExchange(m_server->apiPort(), Json::array({pairing})).at(0);
        m_token = qs(Json::parse(answer["body"].get<std::string>())["token"].get<std::string>());
        QVERIFY(!m_token.isEmpty());
    }

    void cleanupTestCase() { m_server.reset(); }

    // HEAD: how much is held, and the tail's digest only for those who ask.
    void heads_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("askDigest");
        QTest::addColumn<qint64>("offset");

        QTest::newRow("nothing held") << "none" << false << qint64(0);
        QTest::newRow("nothing held, digest asked") << "none" << true << qint64(0);
        QTest::newRow("held, plain client") << "held" << false << qint64(1000);
        QTest::newRow("held, digest of all of it") << "held" << true << qint64(1000);
        QTest::newRow("held past the window, digest of its end") << "held big" << true << kTailDigestWindow + 500000;
        QTest::newRow("a folder holds nothing") << "folder" << true << qint64(0);
        QTest::newRow("a fifo holds nothing") << "fifo" << true << qint64(0);
        QTest::newRow("a link holds nothing") << "link" << true << qint64(0);
    }
    void heads()
    {
        QFETCH(QString, setup);
        QFETCH(bool, askDigest);
        QFETCH(qint64, offset);
        prepare(setup);

        const Json extra = askDigest ? Json{{kTailDigestRequest, kTailDigestRequestValue}} : Json::object();
        const Json answer = one("HEAD", "t.bin", extra, std::nullopt);
        QCOMPARE(answer["status"].get<int>(), 200);
        QCOMPARE(answer["headers"]["x-file-offset"].get<std::string>(), std::to_string(offset));
        const QByteArray held = heldBefore(setup);
        if (askDigest && !held.isEmpty()) {
            const QByteArray tail = held.right(std::min<qint64>(held.size(), kTailDigestWindow));
            QCOMPARE(QByteArray::fromStdString(answer["headers"][kTailDigestAnswer].get<std::string>()),
                     QCryptographicHash::hash(tail, QCryptographicHash::Sha256).toHex());
        } else {
            // Whoever does not ask gets exactly the plain answer.
            QStringList names;
            for (auto &[name, value] : answer["headers"].items())
                names << QString::fromStdString(name);
            names.sort();
            QCOMPARE(names, (QStringList{"content-length", "x-file-offset"}));
        }
        QCOMPARE(readAll(outside()), QByteArray("outside, never to be written"));
        QVERIFY(setup != QLatin1String("none") || !QFileInfo::exists(target(QStringLiteral("t.bin"))));
    }

    // POST: only an absent offset means 0; anything else must be a whole
    // number and match what is held, or nothing is touched.
    void posts_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("offset");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("after"); // "unchanged", "body" or "appended"

        const QByteArray unchanged("unchanged");
        QTest::newRow("absent offset replaces") << "held" << QByteArray(kAbsent) << 200 << QByteArray("body");
        QTest::newRow("offset 0 replaces") << "held" << QByteArray("0") << 200 << QByteArray("body");
        QTest::newRow("held offset appends") << "held" << QByteArray("1000") << 200 << QByteArray("appended");
        QTest::newRow("leading zeros are still a number")
            << "held" << QByteArray("01000") << 200 << QByteArray("appended");
        QTest::newRow("another offset") << "held" << QByteArray("500") << 409 << unchanged;
        for (const char *bad : {"+1000", "1e3", "-5", "+0", "-0", "5 5", "0x10", "1000.0", "99999999999999999999"})
            QTest::addRow("malformed %s", bad) << "held" << QByteArray(bad) << 409 << unchanged;
        QTest::newRow("malformed, empty") << "held" << QByteArray("") << 409 << unchanged;
        QTest::newRow("malformed, nothing held") << "none" << QByteArray("+0") << 409 << unchanged;
        QTest::newRow("a folder is refused") << "folder" << QByteArray("0") << 500 << unchanged;
        QTest::newRow("a folder is refused at its size") << "folder" << QByteArray("4096") << 500 << unchanged;
        QTest::newRow("a fifo is refused") << "fifo" << QByteArray("0") << 500 << unchanged;
        QTest::newRow("a link is refused") << "link" << QByteArray(kAbsent) << 500 << unchanged;
    }
    void posts()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, offset);
        QFETCH(int, status);
        QFETCH(QByteArray, after);
        prepare(setup);
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray held = heldBefore(setup);
        const QByteArray body = pattern(3000, 'b');

        Json extra = Json::object();
        if (offset != kAbsent)
            extra["x-file-offset"] = offset.toStdString();
        // Refusals come before the body is read; sending none keeps the
        // connection alive, so the answer never races the connection's close
        // (an early answer on a closing connection was seen lost now and
        // then). A wrongly accepted request would still cut the file.
        const Json answer = one("POST", "t.bin", extra, status == 200 ? body : QByteArray());
        QVERIFY2(answer["status"].get<int>() == status, answer.dump().c_str());
        if (status == 409)
            QCOMPARE(answer["body"].get<std::string>(),
                     R"({"error":"offset_mismatch","expectedOffset":)" + std::to_string(held.size()) + "}");
        if (after == "body")
            QCOMPARE(readAll(path), body);
        else if (after == "appended")
            QCOMPARE(readAll(path), held + body);
        else if (setup == QLatin1String("held") || setup == QLatin1String("none"))
            QCOMPARE(readAll(path), held.isEmpty() ? QByteArray("<unreadable>") : held);
        else if (setup == QLatin1String("folder"))
            QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
        QCOMPARE(readAll(outside()), QByteArray("outside, never to be written"));
    }

    // A companion whose connection died without a FIN comes back at the held
    // offset: the dead connection is closed first, and the file holds the old
    // part and then the new one, nothing interleaved.
    void staleUploadIsTakenOver()
    {
        prepare(QStringLiteral("none"));
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray first = pattern(200000, 'a');
        QSslSocket stale;
        stale.setPeerVerifyMode(QSslSocket::VerifyNone);
        stale.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(stale.isEncrypted());
        stale.write("POST /v1/file HTTP/1.1\r\nauthorization: Bearer " + m_token.toUtf8()
                    + "\r\nx-file-name: t.bin\r\nx-file-offset: 0\r\ncontent-length: "
                    + QByteArray::number(first.size()) + "\r\n\r\n" + first.left(100000));
        // What the television holds is on disk, not in a buffer of its own.
        QTRY_COMPARE(QFileInfo(path).size(), qint64(100000));

        // Anywhere but the held offset, the running upload keeps the file.
        QCOMPARE(one("POST", "t.bin", Json{{"x-file-offset", "0"}}, QByteArray("x"))["body"].get<std::string>(),
                 std::string(R"({"error":"upload_in_progress","expectedOffset":100000})"));

        const QByteArray rest = pattern(60000, 'c');
        const Json taken = one("POST", "t.bin", Json{{"x-file-offset", "100000"}}, rest);
        QCOMPARE(taken["status"].get<int>(), 200);
        QCOMPARE(taken["body"].get<std::string>(), std::string(R"({"ok":true,"name":"t.bin","bytes":160000})"));
        QTRY_COMPARE(stale.state(), QAbstractSocket::UnconnectedState);
        stale.write(first.mid(100000));
        QTest::qWait(100);
        QCOMPARE(readAll(path), first.left(100000) + rest);
    }
};

QTEST_GUILESS_MAIN(FileTransferTest)
#include "tst_file_transfer.moc"
