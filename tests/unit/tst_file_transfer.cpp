// What the receiver holds after HEAD and POST "/v1/file" for every kind of
// target and offset, asked by a client written apart from the product
// (Python's ssl + http.client) over real TLS: malformed offsets, targets that
// are not regular files, the digest of a held file's tail, and an upload that
// takes over from a connection that died without a word. Then the companion's
// own client against this receiver: which name and offset it chooses for
// what the television holds, so that no other file is ever overwritten.
// Over 600 lines: the receiver's table of targets and the companion's choice of
// name and offset share one server with a paired token.

#include "domain/app_error.h"
#include "domain/file_digest.h"
#include "domain/file_tail.h"
#include "domain/held_names.h"
#include "receiver/byte_stream.h"
#include "receiver/device_identity.h"
#include "receiver/file_receiver.h"
#include "receiver/local_tv_server.h"
#include "receiver/stream_hasher.h"
#include "receiver/tls_identity.h"
#include "services/local_network/pinned_tls.h"
#include "services/local_network/pinned_upload.h"
#include "services/local_network/tv_api_client.h"
#include "services/secure_storage.h"
#include "support/https_probe.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "support/tv_server.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray withByteChanged(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x5a);
    return bytes;
}

// Where the television stores what the companion sends under `name` as its
// `number`th choice, by the receiver's own cleaning.
QString storedAs(const QString &name, int number)
{
    return FileReceiver::_receivedFile(
        QString::fromLatin1(TvApiClient::encodeFileName(TvApiClient::candidateName(name, number))));
}

} // namespace

class FileTransferTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::unique_ptr<LocalTvServer> m_server;
    QString m_token;

    PairedTv paired() const
    {
        TvDevice device;
        device.id = QStringLiteral("tv");
        device.name = QStringLiteral("tv");
        device.host = QStringLiteral("127.0.0.1");
        device.port = m_server->apiPort();
        device.tlsFingerprint = m_server->tlsIdentity().fingerprint();
        return PairedTv{device, m_token};
    }
    // Sends `path` with the companion's client; the failure text, empty on
    // success.
    QString send(TvApiClient &client, const QString &path, std::optional<QString> relative = std::nullopt)
    {
        try {
            testing::wait(client.sendFile(paired(), path, true, relative));
            return {};
        } catch (const AppError &error) {
            return error.text();
        }
    }
    // Every regular file under "Received", relative path to content.
    QMap<QString, QByteArray> received() const
    {
        QMap<QString, QByteArray> files;
        const QDir root(FileReceiver::receivedFolder());
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            files.insert(root.relativeFilePath(file), readAll(file));
        }
        return files;
    }

    QString target(const QString &name) const { return FileReceiver::receivedFolder() + QLatin1Char('/') + name; }
    QString outside() const { return m_home.filePath(QStringLiteral("outside.bin")); }

    // One request with the independent client; its answer as JSON.
    // With `trailer`, the body goes chunked and ends with those fields.
    Json one(const QByteArray &method, const QByteArray &name, const Json &extra, std::optional<QByteArray> body,
             std::optional<Json> trailer = std::nullopt)
    {
        Json headers{{"authorization", "Bearer " + ss(m_token)}, {"x-file-name", name.toStdString()}};
        for (auto &[key, value] : extra.items())
            headers[key] = value;
        Json request{{"method", method.toStdString()}, {"path", "/v1/file"}, {"headers", headers}};
        if (body)
            request["body"] = body->toBase64().toStdString();
        if (trailer)
            request["trailer"] = *trailer;
        return testing::httpsExchange(m_server->apiPort(), Json::array({request})).at(0);
    }

    // The batch question about `names`, with the token unless `token` is
    // false; the answer as JSON.
    Json askHeld(const Json &body, bool token = true)
    {
        Json headers{{"content-type", "application/json"}};
        if (token)
            headers["authorization"] = "Bearer " + ss(m_token);
        Json request{{"method", "POST"}, {"path", kHeldNamesPath}, {"headers", headers}};
        request["body"] = QByteArray::fromStdString(body.dump()).toBase64().toStdString();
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

    // An upload of t.bin from 0 under way on a socket of the test's own:
    // its header announces `total` bytes, and only `first` goes now.
    void startUpload(QSslSocket &socket, qint64 total, const QByteArray &first)
    {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->apiPort());
        QTRY_VERIFY(socket.isEncrypted());
        socket.write("POST /v1/file HTTP/1.1\r\nauthorization: Bearer " + m_token.toUtf8()
                     + "\r\nx-file-name: t.bin\r\nx-file-offset: 0\r\ncontent-length: " + QByteArray::number(total)
                     + "\r\n\r\n" + first);
        // What the television holds is on disk, not in a buffer of its own.
        QTRY_COMPARE(QFileInfo(target(QStringLiteral("t.bin"))).size(), qint64(first.size()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        m_storage = std::make_shared<MemorySecureStorage>();
        m_server = testing::plainTvServer(m_storage);
        testing::startOnFreePorts(*m_server);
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
    // The digest made beside an upload is the bytes' own, however the body
    // fell into pieces and batches (a body of whole batches included).
    void streamHasherDigests_data()
    {
        QTest::addColumn<QList<qint64>>("pieces");
        const qint64 batch = StreamHasher::kBatch;
        QTest::newRow("empty") << QList<qint64>{};
        QTest::newRow("one short piece") << QList<qint64>{1000};
        QTest::newRow("one whole batch") << QList<qint64>{batch};
        QTest::newRow("pieces ending on a batch") << QList<qint64>{batch - 10, 10, batch / 2, batch / 2};
        QTest::newRow("past two batches") << QList<qint64>{batch, batch, 1};
        QTest::newRow("many small") << QList<qint64>(600, 1500);
    }
    void streamHasherDigests()
    {
        QFETCH(QList<qint64>, pieces);
        StreamHasher hasher{Sha256State()};
        QByteArray all;
        for (const qint64 size : pieces) {
            const QByteArray piece = pattern(size, char('a' + all.size() % 13));
            all += piece;
            testing::wait(hasher.add(piece));
        }
        const Sha256State digest = testing::wait(hasher.finish());
        QCOMPARE(digest.length(), qint64(all.size()));
        QCOMPARE(digest.hex(), QCryptographicHash::hash(all, QCryptographicHash::Sha256).toHex());
    }

    // "Received" lies in the user's documents folder wherever the user's
    // settings put it, and follows them when they change while the
    // television runs (it is asked for once per file, so it is kept).
    void receivedFolderFollowsTheSettings()
    {
        const QString home = m_home.path();
        const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        const auto restore = qScopeGuard([&home, &configHome] {
            qputenv("HOME", home.toUtf8());
            if (!configHome.isEmpty())
                qputenv("XDG_CONFIG_HOME", configHome);
        });
        QCOMPARE(FileReceiver::receivedFolder(), home + QStringLiteral("/Documents/Received"));

        QTemporaryDir other;
        QVERIFY(other.isValid());
        qputenv("HOME", other.path().toUtf8());
        QCOMPARE(FileReceiver::receivedFolder(), other.path() + QStringLiteral("/Documents/Received"));
        QVERIFY(QDir().mkpath(other.filePath(QStringLiteral(".config"))));
        const QString settings = other.filePath(QStringLiteral(".config/user-dirs.dirs"));
        writeAll(settings, "XDG_DOCUMENTS_DIR=\"$HOME/Belgeler\"\n");
        QCOMPARE(FileReceiver::receivedFolder(), other.path() + QStringLiteral("/Belgeler/Received"));
        writeAll(settings, "XDG_DOCUMENTS_DIR=\"$HOME/Ev/Evraklar\"\n");
        QCOMPARE(FileReceiver::receivedFolder(), other.path() + QStringLiteral("/Ev/Evraklar/Received"));

        qputenv("HOME", home.toUtf8());
        QCOMPARE(FileReceiver::receivedFolder(), home + QStringLiteral("/Documents/Received"));
    }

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

    // The batch question says of each name what a HEAD would, or null
    // where only a HEAD may be asked (a target that can never be written, a
    // name that does not decode); it creates nothing. Asked wrongly, or
    // without a token, it is refused.
    void heldNames_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("body"); // the request's JSON
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("held"); // the answer's "held", when 200

        const QByteArray names = R"({"names":["t.bin","sub/absent.bin","..%2Ft.bin","%ZZ","caf%C3"]})";
        QTest::newRow("nothing held") << "none" << names << 200 << QByteArray("[0,0,0,null,null]");
        QTest::newRow("held") << "held" << names << 200 << QByteArray("[1000,0,1000,null,null]");
        QTest::newRow("a folder") << "folder" << names << 200 << QByteArray("[null,0,null,null,null]");
        QTest::newRow("a fifo") << "fifo" << names << 200 << QByteArray("[null,0,null,null,null]");
        QTest::newRow("a link") << "link" << names << 200 << QByteArray("[null,0,null,null,null]");
        QTest::newRow("no names") << "held" << QByteArray(R"({"names":[]})") << 200 << QByteArray("[]");
        QTest::newRow("names not a list") << "none" << QByteArray(R"({"names":"t.bin"})") << 500 << QByteArray();
        QTest::newRow("a name not a text") << "none" << QByteArray(R"({"names":["t.bin",5]})") << 500 << QByteArray();
        QTest::newRow("no names member") << "none" << QByteArray("{}") << 500 << QByteArray();
        QTest::newRow("too many names")
            << "none"
            << QByteArray::fromStdString(
                   Json{{"names", Json(std::vector<std::string>(kHeldNamesMax + 1, "t.bin"))}}.dump())
            << 500 << QByteArray();
        QTest::newRow("without a token") << "held" << names << 401 << QByteArray();
    }
    void heldNames()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, held);
        prepare(setup);
        // Names only: a fifo is not to be opened.
        const auto listing = [] {
            QStringList entries;
            QDirIterator it(FileReceiver::receivedFolder(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                entries << it.next() + QString::number(it.fileInfo().size());
            entries.sort();
            return entries;
        };
        const QStringList before = listing();

        const Json answer = askHeld(Json::parse(body.toStdString()), status != 401);
        QVERIFY2(answer["status"].get<int>() == status, answer.dump().c_str());
        if (status == 200)
            QCOMPARE(QByteArray::fromStdString(Json::parse(answer["body"].get<std::string>())["held"].dump()), held);
        QCOMPARE(listing(), before);
        QVERIFY(!QFileInfo::exists(target(QStringLiteral("sub"))));
        QCOMPARE(readAll(outside()), QByteArray("outside, never to be written"));
    }

    // POST: only an absent offset means 0; anything else must be a whole
    // number and match what is held, or nothing is touched.
    void posts_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("offset");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("after"); // "unchanged", "body" or "appended"
        // "x-file-if-held": what a batch question told the companion is held.
        QTest::addColumn<QByteArray>("told");

        const QByteArray unchanged("unchanged");
        QTest::newRow("absent offset replaces")
            << "held" << QByteArray(kAbsent) << 200 << QByteArray("body") << QByteArray(kAbsent);
        QTest::newRow("offset 0 replaces")
            << "held" << QByteArray("0") << 200 << QByteArray("body") << QByteArray(kAbsent);
        QTest::newRow("held offset appends")
            << "held" << QByteArray("1000") << 200 << QByteArray("appended") << QByteArray(kAbsent);
        QTest::newRow("leading zeros are still a number")
            << "held" << QByteArray("01000") << 200 << QByteArray("appended") << QByteArray(kAbsent);
        QTest::newRow("another offset") << "held" << QByteArray("500") << 409 << unchanged << QByteArray(kAbsent);
        for (const char *bad : {"+1000", "1e3", "-5", "+0", "-0", "5 5", "0x10", "1000.0", "99999999999999999999"})
            QTest::addRow("malformed %s", bad) << "held" << QByteArray(bad) << 409 << unchanged << QByteArray(kAbsent);
        QTest::newRow("malformed, empty") << "held" << QByteArray("") << 409 << unchanged << QByteArray(kAbsent);
        QTest::newRow("malformed, nothing held")
            << "none" << QByteArray("+0") << 409 << unchanged << QByteArray(kAbsent);
        QTest::newRow("a folder is refused") << "folder" << QByteArray("0") << 500 << unchanged << QByteArray(kAbsent);
        QTest::newRow("a folder is refused at its size")
            << "folder" << QByteArray("4096") << 500 << unchanged << QByteArray(kAbsent);
        QTest::newRow("a fifo is refused") << "fifo" << QByteArray("0") << 500 << unchanged << QByteArray(kAbsent);
        QTest::newRow("a link is refused") << "link" << QByteArray(kAbsent) << 500 << unchanged << QByteArray(kAbsent);
        // A body sent on the batch answer goes only where that answer still
        // holds; otherwise it is refused like an offset that does not fit.
        QTest::newRow("told nothing, still nothing")
            << "none" << QByteArray("0") << 200 << QByteArray("body") << QByteArray("0");
        QTest::newRow("told nothing, held meanwhile")
            << "held" << QByteArray("0") << 409 << unchanged << QByteArray("0");
        QTest::newRow("told what is held")
            << "held" << QByteArray("0") << 200 << QByteArray("body") << QByteArray("1000");
        QTest::newRow("told nonsense") << "none" << QByteArray("0") << 409 << unchanged << QByteArray("none");
        QTest::newRow("told nothing, a folder meanwhile")
            << "folder" << QByteArray("0") << 500 << unchanged << QByteArray("0");
    }

    void posts()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, offset);
        QFETCH(int, status);
        QFETCH(QByteArray, after);
        QFETCH(QByteArray, told);
        prepare(setup);
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray held = heldBefore(setup);
        const QByteArray body = pattern(3000, 'b');

        Json extra = Json::object();
        if (offset != kAbsent)
            extra["x-file-offset"] = offset.toStdString();
        if (told != kAbsent)
            extra[kIfHeldHeader] = told.toStdString();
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

    // HEAD, asked for the digest of what is held: all of it, however long.
    void heldDigests_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("nothing held") << "none";
        QTest::newRow("held") << "held";
        QTest::newRow("held past the tail window") << "held big";
        QTest::newRow("a link holds nothing") << "link";
    }
    void heldDigests()
    {
        QFETCH(QString, setup);
        prepare(setup);
        const Json extra{{kDigestRequest, kDigestRequestValue}};
        // Twice: the second answer comes from what was kept, and must agree.
        for (int round = 0; round < 2; ++round) {
            const Json answer = one("HEAD", "t.bin", extra, std::nullopt);
            QCOMPARE(answer["status"].get<int>(), 200);
            QCOMPARE(QByteArray::fromStdString(answer["headers"][kDigestHeader].get<std::string>()),
                     sha256Hex(heldBefore(setup)));
        }
        // The file changes behind the receiver's back, same size: the
        // digest follows it.
        if (setup == QLatin1String("held")) {
            const QByteArray changed = withByteChanged(heldBefore(setup), 3);
            QTest::qWait(20); // a new modification time even on coarse clocks
            writeAll(target(QStringLiteral("t.bin")), changed);
            const Json answer = one("HEAD", "t.bin", extra, std::nullopt);
            QCOMPARE(QByteArray::fromStdString(answer["headers"][kDigestHeader].get<std::string>()),
                     sha256Hex(changed));
        }
    }

    // POST with the whole file's digest: stored and reported only when the
    // bytes held afterwards are that file; otherwise the upload's own bytes
    // are taken back and no event is emitted.
    void postedDigests_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("offset");
        QTest::addColumn<QString>("digest"); // "right", "wrong", "malformed"
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("after"); // "body", "appended", "unchanged", "absent"
        QTest::addColumn<bool>("inTrailer");   // named after a chunked body instead of in the header

        for (const bool inTrailer : {false, true}) {
            const char *const where = inTrailer ? ", in the trailer" : "";
            const auto row = [where](const char *name) { return (QByteArray(name) + where); };
            QTest::newRow(row("new file, right").constData())
                << "none" << QByteArray("0") << "right" << 200 << QByteArray("body") << inTrailer;
            QTest::newRow(row("new file, wrong").constData())
                << "none" << QByteArray("0") << "wrong" << 500 << QByteArray("absent") << inTrailer;
            QTest::newRow(row("replacing, wrong").constData())
                << "held" << QByteArray("0") << "wrong" << 500 << QByteArray("absent") << inTrailer;
            QTest::newRow(row("resumed, right").constData())
                << "held" << QByteArray("1000") << "right" << 200 << QByteArray("appended") << inTrailer;
            QTest::newRow(row("resumed, wrong: cut back to the held part").constData())
                << "held" << QByteArray("1000") << "wrong" << 500 << QByteArray("unchanged") << inTrailer;
        }
        QTest::newRow("malformed digest: nothing written")
            << "held" << QByteArray("0") << "malformed" << 500 << QByteArray("unchanged") << false;
        // Announced for the trailer, never named: the body cannot be
        // checked, so it is not kept.
        QTest::newRow("promised in the trailer, missing")
            << "none" << QByteArray("0") << "missing" << 500 << QByteArray("absent") << true;
        QTest::newRow("promised in the trailer, malformed")
            << "held" << QByteArray("1000") << "malformed" << 500 << QByteArray("unchanged") << true;
    }
    void postedDigests()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, offset);
        QFETCH(QString, digest);
        QFETCH(int, status);
        QFETCH(QByteArray, after);
        QFETCH(bool, inTrailer);
        prepare(setup);
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray held = heldBefore(setup);
        const QByteArray body = pattern(300000, 'd');
        const QByteArray whole = offset == "0" ? body : held + body;
        QByteArray named = sha256Hex(whole);
        if (digest == QLatin1String("wrong"))
            named = sha256Hex(withByteChanged(whole, whole.size() - 1));
        else if (digest == QLatin1String("malformed"))
            named = "xyz";

        QSignalSpy events(m_server.get(), &LocalTvServer::events);
        Json headers{{"x-file-offset", offset.toStdString()}};
        std::optional<Json> trailer;
        if (inTrailer) {
            headers["trailer"] = kDigestHeader;
            trailer = digest == QLatin1String("missing") ? Json::object() : Json{{kDigestHeader, named.toStdString()}};
        } else {
            headers[kDigestHeader] = named.toStdString();
        }
        const bool refusedAtOnce = digest == QLatin1String("malformed") && !inTrailer;
        const Json answer = one("POST", "t.bin", headers, refusedAtOnce ? QByteArray() : body, trailer);
        QVERIFY2(answer["status"].get<int>() == status, answer.dump().c_str());
        if (status == 500)
            QVERIFY(answer["body"].get<std::string>().starts_with(R"({"error":"receiver_error","message":)"));
        if (after == "body")
            QCOMPARE(readAll(path), body);
        else if (after == "appended")
            QCOMPARE(readAll(path), held + body);
        else if (after == "unchanged")
            QCOMPARE(readAll(path), held);
        else
            QVERIFY(!QFileInfo::exists(path));
        QTest::qWait(50); // events are delivered queued
        QCOMPARE(events.size(), status == 200 ? 1 : 0);
        // What HEAD reports afterwards is what is on disk.
        const Json head = one("HEAD", "t.bin", Json{{kDigestRequest, kDigestRequestValue}}, std::nullopt);
        QCOMPARE(QByteArray::fromStdString(head["headers"][kDigestHeader].get<std::string>()),
                 sha256Hex(QFileInfo::exists(path) ? readAll(path) : QByteArray()));
        QCOMPARE(head["headers"].value(kDigestTrailerOffer, ""), std::string(kDigestRequestValue));
    }

    // A folder below "Received" that is a link leads elsewhere: nothing is
    // written through it, and nothing held there is reported.
    void linkedFolderIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("link right below Received") << "sub/t.bin";
        QTest::newRow("link deeper down") << "real/sub/t.bin";
    }
    void linkedFolderIsRefused()
    {
        QFETCH(QString, name);
        prepare(QStringLiteral("none"));
        const QString elsewhere = m_home.filePath(QStringLiteral("elsewhere"));
        QDir(elsewhere).removeRecursively();
        QVERIFY(QDir().mkpath(elsewhere));
        writeAll(elsewhere + QStringLiteral("/t.bin"), "not for the television");
        const QString link = target(name.section(QLatin1Char('/'), 0, -2));
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QVERIFY(QFile::link(elsewhere, link));

        const Json head = one("HEAD", name.toUtf8(), Json::object(), std::nullopt);
        QCOMPARE(head["headers"]["x-file-offset"].get<std::string>(), std::string("0"));
        const Json post = one("POST", name.toUtf8(), Json{{"x-file-offset", "0"}}, QByteArray());
        QCOMPARE(post["status"].get<int>(), 500);
        QVERIFY(post["body"].get<std::string>().starts_with(R"({"error":"receiver_error","message":)"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"t.bin"});
        QCOMPARE(readAll(elsewhere + QStringLiteral("/t.bin")), QByteArray("not for the television"));
    }

    // A body larger than the free space is refused before anything is
    // written; replacing a file may reuse the space it held.
    void bodyLargerThanFreeSpace()
    {
        if (geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        prepare(QStringLiteral("none"));
        const QByteArray folder = QFile::encodeName(FileReceiver::receivedFolder());
        QVERIFY2(::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=512k") == 0, strerror(errno));
        const auto unmount = qScopeGuard([&folder] { ::umount2(folder.constData(), MNT_DETACH); });

        const QByteArray held = pattern(300 * 1024, 'f');
        writeAll(target(QStringLiteral("t.bin")), held);
        // Appending 300 KiB to 300 KiB cannot fit in 512 KiB.
        const Json tooMuch =
            one("POST", "t.bin", Json{{"x-file-offset", std::to_string(held.size())}}, pattern(300 * 1024, 'g'));
        QCOMPARE(tooMuch["status"].get<int>(), 500);
        QVERIFY(tooMuch["body"].get<std::string>().find("free") != std::string::npos);
        QCOMPARE(readAll(target(QStringLiteral("t.bin"))), held);
        // A new file that cannot fit is not even created.
        const Json fresh = one("POST", "u.bin", Json{{"x-file-offset", "0"}}, pattern(600 * 1024, 'u'));
        QCOMPARE(fresh["status"].get<int>(), 500);
        QVERIFY(!QFileInfo::exists(target(QStringLiteral("u.bin"))));
        // Replacing the held file from 0 frees its space first.
        const QByteArray replacement = pattern(400 * 1024, 'r');
        const Json replaced = one("POST", "t.bin", Json{{"x-file-offset", "0"}}, replacement);
        QCOMPARE(replaced["status"].get<int>(), 200);
        QCOMPARE(readAll(target(QStringLiteral("t.bin"))), replacement);
    }

    // The companion's choice, through its real client: what the television
    // holds under the name and its numbered forms before the send (index 0
    // the name itself, 1 "(2)", …; empty: nothing), what it holds after,
    // and from where the bytes went.
    // Each case three times: asked about on its own; with the names asked
    // together first (as a folder's send does) once the television holds
    // what it holds; and asked together before, so that the answer
    // "nothing held" is stale when the file goes.
    void companionChoosesNameAndOffset_data()
    {
        QTest::addColumn<QByteArrayList>("before");
        QTest::addColumn<QByteArrayList>("after");
        QTest::addColumn<qint64>("resumedFrom");    // -1: nothing sent
        QTest::addColumn<QString>("askedTogether"); // "", "after" or "before" the television held them

        const QByteArray local = pattern(200000, 'L');
        const auto row = [](const char *name, const QByteArrayList &before, const QByteArrayList &after,
                            qint64 resumedFrom) {
            for (const char *asked : {"", "after", "before"})
                QTest::addRow("%s%s%s", name, *asked ? ", asked together " : "", asked)
                    << before << after << resumedFrom << QString::fromLatin1(asked);
        };
        const QByteArray other = pattern(300000, 'O');
        row("nothing held", QByteArrayList{}, QByteArrayList{local}, qint64(0));
        row("its start held: resumed", QByteArrayList{local.left(70000)}, QByteArrayList{local}, qint64(70000));
        row("all of it held: nothing sent", QByteArrayList{local}, QByteArrayList{local}, qint64(-1));
        row("same size, start edited", QByteArrayList{withByteChanged(local, 10)},
            QByteArrayList{withByteChanged(local, 10), local}, qint64(0));
        row("shorter, start edited", QByteArrayList{withByteChanged(local.left(70000), 10)},
            QByteArrayList{withByteChanged(local.left(70000), 10), local}, qint64(0));
        row("the last MiB alike, start edited", QByteArrayList{withByteChanged(local, 0)},
            QByteArrayList{withByteChanged(local, 0), local}, qint64(0));
        row("longer, another file", QByteArrayList{other}, QByteArrayList{other, local}, qint64(0));
        row("its start under (2): resumed there", QByteArrayList{other, local.left(5000)}, QByteArrayList{other, local},
            qint64(5000));
        row("all of it under (2): nothing sent", QByteArrayList{other, local}, QByteArrayList{other, local},
            qint64(-1));
        row("(2) taken too: (3)", QByteArrayList{other, withByteChanged(local, 5)},
            QByteArrayList{other, withByteChanged(local, 5), local}, qint64(0));
        row("an empty file held: written over", QByteArrayList{QByteArray()}, QByteArrayList{local}, qint64(0));
    }
    void companionChoosesNameAndOffset()
    {
        QFETCH(QByteArrayList, before);
        QFETCH(QByteArrayList, after);
        QFETCH(qint64, resumedFrom);
        QFETCH(QString, askedTogether);
        const QString name = QStringLiteral("rapor.bin");
        prepare(QStringLiteral("none"));
        TvApiClient client;
        const auto ask = [&] { testing::wait(client.askHeld(paired(), {QStringLiteral("other.bin"), name})); };
        if (askedTogether == QLatin1String("before"))
            ask();
        for (int i = 0; i < before.size(); ++i)
            writeAll(storedAs(name, i + 1), before[i]);
        if (askedTogether == QLatin1String("after"))
            ask();
        const QString local = m_home.filePath(name);
        writeAll(local, pattern(200000, 'L'));

        QSignalSpy progress(&client, &TvApiClient::uploadProgress);
        QSignalSpy events(m_server.get(), &LocalTvServer::events);
        QCOMPARE(send(client, local), QString());

        QMap<QString, QByteArray> expected;
        for (int i = 0; i < after.size(); ++i)
            expected.insert(QDir(FileReceiver::receivedFolder()).relativeFilePath(storedAs(name, i + 1)), after[i]);
        QCOMPARE(received(), expected);
        QTest::qWait(50);
        QCOMPARE(events.size(), resumedFrom < 0 ? 0 : 1);
        if (resumedFrom >= 0) {
            QVERIFY(!progress.isEmpty());
            QVERIFY2(progress.first()[1].toLongLong() > resumedFrom, "the body starts at the chosen offset");
            QVERIFY(progress.first()[1].toLongLong() <= resumedFrom + PinnedUpload::kPiece * 8);
        }
    }

    // A digest made ahead for a folder's next file is used only for the file
    // it was made of: one changed in between is hashed again and sent
    // whole, not refused by the television for a stale digest.
    void digestMadeAheadFollowsTheFile_data()
    {
        QTest::addColumn<bool>("changed");
        QTest::newRow("unchanged") << false;
        QTest::newRow("changed meanwhile") << true;
    }

    void digestMadeAheadFollowsTheFile()
    {
        QFETCH(bool, changed);
        prepare(QStringLiteral("none"));
        const QString local = m_home.filePath(QStringLiteral("ahead.bin"));
        writeAll(local, pattern(300000, 'A'));
        TvApiClient client;
        client.prepareFile(local);
        QByteArray content = pattern(300000, 'A');
        if (changed) {
            QTest::qWait(100); // the digest of the old bytes is surely made by now
            content = withByteChanged(content, 123456);
            writeAll(local, content);
            QFile file(local);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }
        QCOMPARE(send(client, local), QString());
        QCOMPARE(received().value(QStringLiteral("ahead.bin")), content);
    }

    // A connection after the first resumes its TLS session instead of a
    // full handshake, and is answered as ever (each one before it ended
    // idle). Under another pin no session is offered: the certificate is
    // checked and refused as on a first connection, and the right pin still
    // resumes afterwards.
    void connectionsResumeUnderTheirPin()
    {
        prepare(QStringLiteral("none"));
        const QString pin = paired().device.tlsFingerprint;
        QString otherPin = pin;
        otherPin[0] = otherPin[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        const PinnedUpload::Headers question{{"authorization", "Bearer " + m_token.toUtf8()}, {"x-file-name", "r.bin"}};
        // The answer's status and whether the session was resumed; 0 when
        // the connection was refused.
        const auto ask = [&](const QString &withPin) -> std::pair<int, bool> {
            PinnedUpload connection(QStringLiteral("127.0.0.1"), quint16(m_server->apiPort()), withPin);
            try {
                const PinnedUpload::Answer answer = testing::wait(
                    connection.head("/v1/file", question, PinnedUpload::Clock::now() + std::chrono::seconds(6)));
                return {answer.status, connection.resumed()};
            } catch (const AppError &) {
                return {0, connection.resumed()};
            }
        };
        QCOMPARE(ask(pin).first, 200);
        QCOMPARE(ask(pin), std::make_pair(200, true));
        QCOMPARE(ask(otherPin), std::make_pair(0, false));
        QCOMPARE(ask(pin), std::make_pair(200, true));
    }

    // A piece of a body is encrypted as several TLS records and leaves in
    // one socket write: a write per record costs a system call and, on an
    // idle connection, a packet of its own at both ends.
    void pieceLeavesInOneWrite()
    {
        prepare(QStringLiteral("none"));
        struct CountingSocket : QTcpSocket {
            int writes = 0;
            qint64 writeData(const char *data, qint64 size) override
            {
                ++writes;
                return QTcpSocket::writeData(data, size);
            }
        } socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_server->apiPort()),
                             QIODevice::ReadWrite | QIODevice::Unbuffered);
        QVERIFY(socket.waitForConnected(5000));
        PinnedTls tls(socket, paired().device.tlsFingerprint, QStringLiteral("127.0.0.1"));
        PinnedTls::Step step = PinnedTls::Step::Waiting;
        for (int turn = 0; turn < 5000 && (step = tls.handshake()) == PinnedTls::Step::Waiting; ++turn)
            QTest::qWait(1);
        QCOMPARE(step, PinnedTls::Step::Done);
        const int before = socket.writes;
        const QByteArray piece(PinnedUpload::kPiece, 'x');
        QVERIFY(PinnedUpload::kPiece > 16 * 1024); // more than one record's worth
        QVERIFY(tls.write(piece.constData(), piece.size()));
        QCOMPARE(socket.writes - before, 1);
        // A longer write is gathered in slices: what waits in memory stays
        // bounded whatever the caller hands over at once.
        const QByteArray longer(600 * 1024, 'y');
        QVERIFY(tls.write(longer.constData(), longer.size()));
        QCOMPARE(socket.writes - before, 1 + 3);
    }

    // The HEAD sent behind a POST on its connection is answered as if asked
    // after the POST's answer: for the very target just written it reports
    // every byte of it (a HEAD answered before the POST ended would say 0,
    // and the next file would be written over this one). Its answer is
    // handed out at once, without another round trip; a HEAD asking
    // something else goes to the television.
    void pipelinedHeadSeesThePost_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<qint64>("held");
        QTest::addColumn<bool>("kept");
        QTest::newRow("the same target") << "p.bin"
                                         << "p.bin" << qint64(300000) << true;
        QTest::newRow("another name stored alike") << "./p.bin"
                                                   << "./p.bin" << qint64(300000) << true;
        QTest::newRow("another file") << "q.bin"
                                      << "q.bin" << qint64(0) << true;
        QTest::newRow("asked something else") << "q.bin"
                                              << "p.bin" << qint64(300000) << false;
    }
    void pipelinedHeadSeesThePost()
    {
        QFETCH(QString, next);
        QFETCH(QString, asked);
        QFETCH(qint64, held);
        QFETCH(bool, kept);
        prepare(QStringLiteral("none"));
        const QString local = m_home.filePath(QStringLiteral("p.src"));
        const QByteArray content = pattern(300000, 'P');
        writeAll(local, content);
        const auto question = [this](const QString &name) {
            return PinnedUpload::Headers{{"authorization", "Bearer " + m_token.toUtf8()},
                                         {"x-file-name", TvApiClient::encodeFileName(name)},
                                         {"x-file-digest", "sha-256"}};
        };

        PinnedUpload connection(QStringLiteral("127.0.0.1"), quint16(m_server->apiPort()),
                                paired().device.tlsFingerprint);
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const PinnedUpload::Answer posted = testing::wait(connection.post(
            "/v1/file", {{"authorization", "Bearer " + m_token.toUtf8()}, {"x-file-name", "p.bin"}}, file,
            content.size(), std::chrono::seconds(10), {}, {}, question(next), std::chrono::seconds(6)));
        QCOMPARE(posted.status, 200);

        QCoro::Task<PinnedUpload::Answer> asking =
            connection.head("/v1/file", question(asked), PinnedUpload::Clock::now() + std::chrono::seconds(6));
        QCOMPARE(asking.isReady(), kept);
        const PinnedUpload::Answer answer = testing::wait(std::move(asking));
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.fileOffset.value_or("<none>"), QByteArray::number(held));
        QCOMPARE(answer.heldDigest.value_or("<none>"), held > 0 ? sha256Hex(content) : sha256Hex({}));
        QCOMPARE(readAll(target(QStringLiteral("p.bin"))), content);
    }

    // A body that waits for its turn asks for the television's go first:
    // the head's checks are through before the turn, a refusal comes
    // instead of the go (and the turn is never taken), and until the body's
    // first byte the television creates and cuts nothing, so a turn that
    // fails leaves the held file as it was. A television that gives up
    // waiting during the turn is asked again on a new connection.
    void goBeforeTheTurn_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("turn");
        QTest::newRow("go, then the body") << "none"
                                           << "passes";
        QTest::newRow("refused at the head") << "folder"
                                             << "passes";
        QTest::newRow("the turn fails, nothing was held") << "none"
                                                          << "fails";
        QTest::newRow("the turn fails, a held file stays") << "held"
                                                           << "fails";
        QTest::newRow("the television gives up during the turn") << "held"
                                                                 << "drops";
    }
    void goBeforeTheTurn()
    {
        QFETCH(QString, setup);
        QFETCH(QString, turn);
        prepare(setup);
        const QString local = m_home.filePath(QStringLiteral("t.src"));
        const QByteArray content = pattern(700000, 'T');
        writeAll(local, content);
        const QString path = target(QStringLiteral("t.bin"));
        const auto held = [&path] { return QFileInfo(path).isFile() ? readAll(path) : QByteArray("<none>"); };
        const QByteArray before = held();

        PinnedUpload connection(QStringLiteral("127.0.0.1"), quint16(m_server->apiPort()),
                                paired().device.tlsFingerprint);
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadOnly));
        bool turned = false;
        QByteArray seenAtTurn;
        const auto waitForTurn = [&]() -> QCoro::Task<> {
            turned = true;
            seenAtTurn = held();
            if (turn == QLatin1String("fails"))
                throw AppError::platform(PinnedUpload::cancelledText());
            if (turn == QLatin1String("drops")) {
                for (ByteStream *stream : m_server->findChildren<ByteStream *>())
                    stream->abort();
                // A turn outlasts the television's patience by far: its close
                // has long arrived when the turn ends.
                QTimer later;
                later.setSingleShot(true);
                later.start(200);
                co_await later;
            }
        };
        std::optional<PinnedUpload::Answer> posted;
        bool threw = false;
        try {
            posted = testing::wait(connection.post(
                "/v1/file",
                {{"authorization", "Bearer " + m_token.toUtf8()}, {"x-file-name", "t.bin"}, {"x-file-offset", "0"}},
                file, content.size(), std::chrono::seconds(10), {}, {}, std::nullopt, std::chrono::seconds(6), {},
                waitForTurn));
        } catch (const AppError &) {
            threw = true;
        }
        QTest::qWait(100); // what the television does after a dropped connection
        if (setup == QLatin1String("folder")) {
            QVERIFY(!turned);
            QVERIFY(posted && posted->status >= 400);
            QVERIFY(QFileInfo(path).isDir());
            return;
        }
        QVERIFY(turned);
        // The go came before the turn, with nothing yet created or cut.
        QCOMPARE(seenAtTurn, before);
        if (turn == QLatin1String("fails")) {
            QVERIFY(threw);
            QCOMPARE(held(), before);
            return;
        }
        QVERIFY(!threw);
        QCOMPARE(posted->status, 200);
        QCOMPARE(readAll(path), content);
    }

    // Names the television stores alike, sent one after the other (the
    // second announced ahead, as in a folder): the second never lands on the
    // first, and sending either again adds nothing.
    void namesThatCleanAlikeDoNotCollide_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("Cyrillic names") << QStringLiteral("Договор.txt") << QStringLiteral("Справка.txt");
        QTest::newRow("in a folder") << QStringLiteral("Belgeler/Договор.txt")
                                     << QStringLiteral("Belgeler\\Справка.txt");
        QTest::newRow("emoji") << QStringLiteral("😀.png") << QStringLiteral("😎.png");
        QTest::newRow("same name, two phones") << QStringLiteral("IMG_0001.JPG") << QStringLiteral("IMG_0001.JPG");
        QTest::newRow("traversal cleans to the same name") << QStringLiteral("../../x.txt") << QStringLiteral("x.txt");
    }
    void namesThatCleanAlikeDoNotCollide()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        prepare(QStringLiteral("none"));
        const QString a = m_home.filePath(QStringLiteral("a.src"));
        const QString b = m_home.filePath(QStringLiteral("b.src"));
        writeAll(a, pattern(4000, 'a'));
        writeAll(b, pattern(4000, 'b'));

        TvApiClient client;
        // Announced before the first is sent, as a folder's send loop does:
        // its question rides behind the first file's body.
        client.prepareFile(b, second);
        QCOMPARE(send(client, a, first), QString());
        QCOMPARE(send(client, b, second), QString());
        const QMap<QString, QByteArray> both = received();
        QCOMPARE(both.size(), 2);
        QVERIFY(both.values().contains(pattern(4000, 'a')));
        QVERIFY(both.values().contains(pattern(4000, 'b')));
        for (const QString &path : both.keys())
            QVERIFY2(!path.contains(QLatin1String("..")), qPrintable(path));
        QCOMPARE(send(client, a, first), QString());
        QCOMPARE(send(client, b, second), QString());
        QCOMPARE(received(), both);
    }

    // A name that cannot be had: after the bounded number of candidates the
    // send fails with a clear message and writes nothing.
    void candidatesRunOut()
    {
        prepare(QStringLiteral("none"));
        // Another file under every name.
        for (int number = 1; number <= TvApiClient::kNameCandidates; ++number)
            writeAll(storedAs(QStringLiteral("f.bin"), number), "x");
        const QString local = m_home.filePath(QStringLiteral("f.bin"));
        writeAll(local, pattern(100, 'f'));
        TvApiClient client;
        QCOMPARE(send(client, local),
                 QStringLiteral("Bad state: TV’de bu adla 1000 farklı dosya var; boş bir ad bulunamadı."));
        const QMap<QString, QByteArray> held = received();
        QCOMPARE(held.size(), TvApiClient::kNameCandidates);
        QVERIFY(!held.values().contains(pattern(100, 'f')));
    }

    // A companion whose connection died without a FIN comes back at the held
    // offset: the dead connection is closed first, and the file holds the old
    // part and then the new one, nothing interleaved.
    // A companion that cancels and sends again at once asks while its cut
    // connection's last bytes are still being written: the answer waits for
    // them, so the resume it names is the one the television holds to.
    void headCountsACutUploadWhole()
    {
        prepare(QStringLiteral("none"));
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray whole = pattern(300000, 'w');
        QSslSocket cut;
        startUpload(cut, whole.size(), whole.left(100000));
        if (QTest::currentTestFailed())
            return;
        // The last bytes and the end come while the HEAD is under way.
        QTimer::singleShot(800, &cut, [&cut, &whole] {
            cut.write(whole.mid(100000, 50000));
            cut.disconnectFromHost();
        });
        const Json held = one("HEAD", "t.bin", Json::object(), std::nullopt);
        QCOMPARE(held["headers"]["x-file-offset"].get<std::string>(), std::string("150000"));
        const Json rest = one("POST", "t.bin", Json{{"x-file-offset", "150000"}}, whole.mid(150000));
        QCOMPARE(rest["status"].get<int>(), 200);
        QCOMPARE(readAll(path), whole);
    }

    void staleUploadIsTakenOver()
    {
        prepare(QStringLiteral("none"));
        const QString path = target(QStringLiteral("t.bin"));
        const QByteArray first = pattern(200000, 'a');
        QSslSocket stale;
        startUpload(stale, first.size(), first.left(100000));
        if (QTest::currentTestFailed())
            return;

        // Anywhere but the held offset, the running upload keeps the file.
        QCOMPARE(one("POST", "t.bin", Json{{"x-file-offset", "0"}}, QByteArray("x"))["body"].get<std::string>(),
                 std::string(R"({"error":"upload_in_progress","expectedOffset":100000})"));
        // The batch question leaves a file being written to the HEAD, and a
        // body sent on such an answer never takes the file over.
        QCOMPARE(askHeld(Json{{"names", {"t.bin"}}})["body"].get<std::string>(), std::string(R"({"held":[null]})"));
        QCOMPARE(
            one("POST", "t.bin", Json{{"x-file-offset", "100000"}, {kIfHeldHeader, "100000"}}, QByteArray())["status"]
                .get<int>(),
            409);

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
