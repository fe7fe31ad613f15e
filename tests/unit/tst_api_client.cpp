// TvApiClient against an HTTPS server written here in Python (ssl +
// http.server), which records every request that reaches it. Certificates are
// made by openssl, and the pinned fingerprint is the one openssl reports.
// Over 600 lines: every request the client makes is checked against the one
// recording server this binary starts; split, each part would start its own.

#include "domain/app_error.h"
#include "domain/file_tail.h"
#include "domain/held_names.h"
#include "services/local_network/tv_api_client.h"
#include "support/support_files.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One request as the server logged it. requests() fills the fields by position, so a new field has
// to be added there in the same place. The tests look header names up in lower case.
struct Recorded {
    QString method;
    QString path;
    QJsonObject headers;
    // Read from a separate file that the log entry names, so binary uploads arrive here byte for
    // byte.
    QByteArray body;
    int peerPort = 0; // tells connections apart
    // The fields sent after the body; an empty object when the log entry has none.
    QJsonObject trailer;
};

// Blocks for up to 60 s. A timeout or a non-zero exit code ends the whole test program through
// qFatal, with the tool's own error output, rather than failing one test.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A running server; killed when it goes out of scope.
class PyServer {
public:
    // Writes the configuration into a folder of this instance's own, starts the script and returns
    // once the port is known. The random number in the folder name keeps the log apart from those
    // of earlier servers in the same temporary directory.
    PyServer(const QString &dir, const QJsonObject &config, const QString &cert, const QString &key)
        : m_logDir(dir + QStringLiteral("/run-%1").arg(QRandomGenerator::global()->generate()))
    {
        QDir().mkpath(m_logDir);
        QFile configFile(m_logDir + QStringLiteral("/config.json"));
        configFile.open(QIODevice::WriteOnly);
        configFile.write(QJsonDocument(config).toJson());
        // Closing flushes the buffered text to disk before the child process reads it.
        configFile.close();
        // The script's error output goes straight to the test's own, so a Python traceback is
        // visible, while standard output stays readable here for the port line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(testing::python(), {testing::supportFile(QStringLiteral("https_test_server.py")),
                                            configFile.fileName(), m_logDir, cert, key});
        // The script's first line of output is its port. Waiting for it, for up to 20 s, also
        // keeps a test from connecting before the script has reported in.
        if (!m_process.waitForReadyRead(20000))
            qFatal("the test server did not start");
        port = m_process.readLine().trimmed().toInt();
    }
    ~PyServer()
    {
        // Kill does not wait; waitForFinished then lets the process end before the QProcess member
        // is destroyed.
        m_process.kill();
        m_process.waitForFinished();
    }

    // Reads the log afresh on each call, so a test can ask again after further requests and see
    // the count grow. A log that cannot be opened counts as no requests.
    QList<Recorded> requests() const
    {
        QList<Recorded> result;
        QFile log(m_logDir + QStringLiteral("/log.jsonl"));
        if (!log.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray &line : log.readAll().split('\n')) {
            // A log that ends in a newline splits into a last, empty piece, which is not an entry.
            if (line.isEmpty())
                continue;
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            // The entry's "body" is a file path, not the content.
            QFile body(entry[QStringLiteral("body")].toString());
            body.open(QIODevice::ReadOnly);
            result.append({entry[QStringLiteral("method")].toString(), entry[QStringLiteral("path")].toString(),
                           entry[QStringLiteral("headers")].toObject(), body.readAll(),
                           entry[QStringLiteral("peerPort")].toInt(), entry[QStringLiteral("trailer")].toObject()});
        }
        return result;
    }

    int port = 0;

private:
    QString m_logDir;
    QProcess m_process;
};

// The canned reply the server's configuration is built from. Tests add further keys to the
// returned object where a row needs them: headers, delay, close or early.
QJsonObject answer(int status, const QString &body = QStringLiteral("{}"))
{
    return QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
}

// Runs a task to its end on a nested loop; its result, or the text form of
// its failure. (QCoro::waitFor never returns when the task throws.)
template <typename T>
struct Settled {
    // Holds nothing when the task threw, so failure has to be looked at before this is
    // dereferenced.
    std::optional<T> value;
    // An empty text stands for success in the helpers below.
    QString failure;
};

// A task without a value needs its own form, because std::optional<void> is not a valid type.
template <>
struct Settled<void> {
    QString failure;
};

// Turns a coroutine into a blocking call: a small driver awaits the task, stores its value or its
// failure text, and ends the nested loop. The loop keeps timers and sockets on this thread working
// meanwhile, which the client under test depends on.
template <typename T>
Settled<T> settle(QCoro::Task<T> task)
{
    Settled<T> result;
    QEventLoop loop;
    bool done = false;
    // The lambda captures these locals by reference and the coroutine uses them after each
    // suspension, so settle must not return before done is set.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.value = co_await std::move(task);
        } catch (const std::exception &error) {
            result.failure = errorText(error);
        }
        // Set before quit, because the coroutine may get here without having suspended, when the
        // loop is not running yet.
        done = true;
        loop.quit();
    };
    auto running = runner();
    // A quit on a loop that is not running has no effect. For a task that finished at once, exec
    // would therefore wait with nothing left to end it.
    if (!done)
        loop.exec();
    return result;
}

// Drops the value and keeps the failure text, so one comparison covers both outcomes: an empty
// string for success, the error's text otherwise.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    return settle(std::move(task)).failure;
}

// For calls whose result the test goes on to use. A failure leaves no value to return, so it ends
// the program with the failure text instead of dereferencing an empty optional.
template <typename T>
T valueOf(QCoro::Task<T> task)
{
    Settled<T> result = settle(std::move(task));
    if (!result.failure.isEmpty())
        qFatal("failed: %s", qPrintable(result.failure));
    return *result.value;
}

// The counterpart of valueOf for tasks without a value: a failed step ends the program, so the
// checks after it can count on the request having been answered.
void succeed(QCoro::Task<> task)
{
    const QString failure = failureOf(std::move(task));
    if (!failure.isEmpty())
        qFatal("failed: %s", qPrintable(failure));
}

} // namespace

// The certificates and the pin are made once, in initTestCase, and shared by the tests. Servers
// and clients are made anew in each test function or data row, so connections, remembered answers
// and request logs do not carry over from one row to the next. The files to upload share one
// temporary folder and are rewritten where a name recurs.
class ApiClientTest : public QObject {
    Q_OBJECT

private:
    // Holds keys, certificates, uploads and server logs; the folder is removed when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    QString m_cert, m_key, m_pin;            // self-signed, as a television's
    QString m_caCert, m_leafCert, m_leafKey; // a leaf issued by a CA of our own

    // The port is a parameter because the server picks it at start, and the pin is one so that a
    // test can hand over a wrong one.
    TvDevice device(int port, const QString &pin) const
    {
        TvDevice tv;
        tv.id = QStringLiteral("tv-1");
        tv.name = QStringLiteral("Salon");
        tv.host = QStringLiteral("127.0.0.1");
        tv.port = port;
        tv.tlsFingerprint = pin;
        return tv;
    }
    // The token has letters outside ASCII on purpose: the header checks then show that it travels
    // as UTF-8 bytes.
    PairedTv paired(int port) const { return PairedTv{device(port, m_pin), QStringLiteral("tok-ÇŞ")}; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    static QString openSslFingerprint(const QString &certPath)
    {
        // "sha256 Fingerprint=AB:CD:..." → 64 lowercase digits
        QString line = run(QStringLiteral("openssl"),
                           {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                            QStringLiteral("-sha256"), QStringLiteral("-in"), certPath})
                           .trimmed();
        // What follows the first equals sign, "AB:CD:...", loses its colons and becomes "abcd...".
        // Lower case matters: the pin test expects the same digits in upper case to be refused.
        return line.section(QLatin1Char('='), 1).remove(QLatin1Char(':')).toLower();
    }

private Q_SLOTS:
    // Qt Test runs this once before the test functions and their data functions, which is why
    // pinRefusesOtherCertificates_data can already use m_pin.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Whatever this process or its children look up through HOME now lands in the temporary
        // folder instead of the user's own.
        qputenv("HOME", m_dir.path().toUtf8());
        m_cert = path(QStringLiteral("cert.pem"));
        m_key = path(QStringLiteral("key.pem"));
        // The option -nodes leaves the key without a passphrase, so the server can load it
        // unattended. Two days of validity outlast a test run.
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=tv"), QStringLiteral("-keyout"), m_key, QStringLiteral("-out"), m_cert});
        m_pin = openSslFingerprint(m_cert);
        // SHA-256 gives 32 bytes, hence 64 hex digits. The check catches openssl output that the
        // parsing above did not understand.
        QCOMPARE(m_pin.size(), 64);

        // A CA, and a leaf for 127.0.0.1 that it issued.
        m_caCert = path(QStringLiteral("ca.pem"));
        // Needed just for signing the leaf below, so it is not kept as a member.
        const QString caKey = path(QStringLiteral("ca-key.pem"));
        m_leafCert = path(QStringLiteral("leaf.pem"));
        m_leafKey = path(QStringLiteral("leaf-key.pem"));
        const QString csr = path(QStringLiteral("leaf.csr"));
        const QString ext = path(QStringLiteral("leaf.ext"));
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=Test CA"), QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), m_caCert});
        // A key and a signing request for the leaf. The certificate itself comes from the last
        // openssl call, where the CA signs this request.
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
             QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), m_leafKey,
             QStringLiteral("-out"), csr});
        QFile extFile(ext);
        QVERIFY(extFile.open(QIODevice::WriteOnly));
        // Verification of a host given as an IP address looks in the certificate's alternative
        // names. Without this entry the leaf could be refused for its name, and the "trusted by a
        // CA" row would no longer prove that the pin made the difference.
        extFile.write("subjectAltName=IP:127.0.0.1\n");
        extFile.close();
        // The CA signs the request; -CAcreateserial makes the serial number file that does not
        // exist yet in the new folder.
        run(QStringLiteral("openssl"),
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
             m_caCert, QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-extfile"), ext, QStringLiteral("-out"), m_leafCert});
    }

    // Each operation against each kind of answer: the expected text form of
    // the failure (a prefix for the platform's own wording), empty for success.
    void answersByStatus_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");

        // The smallest pairing answer the rows need: a token, and a device with an id and a
        // fingerprint.
        const QString device = QStringLiteral(R"({"token":"t","device":{"id":"tv-1","tlsFingerprint":"ab"}})");
        const QString wrongCode = QStringLiteral("FormatException: Eşleşme kodu yanlış.");
        const QString limited =
            QStringLiteral("Bad state: Çok fazla yanlış kod denendi. Bir dakika sonra tekrar deneyin.");
        const QString notJson = QStringLiteral("<html>ok</html>");
        // The JSON library's own wording follows this prefix. Matching the beginning alone ties
        // the row to the kind of error, not to the position or the text after it.
        const QString parseError = QStringLiteral("[json.exception.parse_error");
        const QString typeError = QStringLiteral("[json.exception.type_error");
        const QString statusError = QStringLiteral("Bad state: TV bağlantısı doğrulanamadı.");
        const QString postError = QStringLiteral("Bad state: TV isteği kabul etmedi.");

        QTest::newRow("pair 200") << "pair" << 200 << device << "";
        QTest::newRow("pair 401") << "pair" << 401 << R"({"error":"pair_code_invalid"})" << wrongCode;
        QTest::newRow("pair 429") << "pair" << 429 << R"({"error":"pairing_rate_limited"})" << limited;
        // A server error and the redirect below are expected to read like a wrong code; among
        // these refused pairings just 429 has a text of its own.
        QTest::newRow("pair 500") << "pair" << 500 << "{}" << wrongCode;
        QTest::newRow("pair 302") << "pair" << 302 << "{}" << wrongCode;
        QTest::newRow("pair 200 not JSON") << "pair" << 200 << notJson << parseError;
        QTest::newRow("pair 200 array") << "pair" << 200 << "[1]" << typeError;
        // An object without the key gives out_of_range, whereas the array above, which has no keys
        // at all, gives type_error.
        QTest::newRow("pair 200 no token") << "pair" << 200 << R"({"device":{"id":"x"}})"
                                           << "[json.exception.out_of_range";
        QTest::newRow("status 200 {}") << "status" << 200 << "{}"
                                       << "";
        QTest::newRow("status 401") << "status" << 401 << R"({"error":"not_paired"})" << statusError;
        QTest::newRow("status 429") << "status" << 429 << "{}" << statusError;
        QTest::newRow("status 500") << "status" << 500 << "{}" << statusError;
        // A status answer has to be a JSON object even with status 200. Compare the text rows
        // further down, where neither a page of HTML nor an array counts as a failure.
        QTest::newRow("status 200 not JSON") << "status" << 200 << notJson << parseError;
        QTest::newRow("status 200 array") << "status" << 200 << "[]" << typeError;
        QTest::newRow("text 200") << "text" << 200 << R"({"ok":true})"
                                  << "";
        QTest::newRow("text 401") << "text" << 401 << "{}" << postError;
        QTest::newRow("text 429") << "text" << 429 << "{}" << postError;
        QTest::newRow("text 500") << "text" << 500 << "{}" << postError;
        QTest::newRow("text 200 not JSON") << "text" << 200 << notJson << "";
        QTest::newRow("text 200 array") << "text" << 200 << "[]"
                                        << "";
        // Mirroring: the television's reason for a refusal reaches the user.
        QTest::newRow("offer 200") << "offer" << 200 << R"({"sdp":"v=0\r\n","type":"answer"})"
                                   << "";
        // The "message" of the answer is appended after a colon to the general refusal text. The
        // 401 row below has an "error" but no "message", so it keeps the general text alone.
        QTest::newRow("offer 500 with a reason")
            << "offer" << 500
            << R"({"error":"receiver_error","message":"Bad state: screen mirroring is unavailable on this television"})"
            << "Bad state: TV isteği kabul etmedi: Bad state: screen mirroring is unavailable on this television";
        QTest::newRow("offer 401") << "offer" << 401 << R"({"error":"not_paired"})" << postError;
        // Status 200 is not enough for an offer: an answer without "sdp" fails on the companion's
        // side.
        QTest::newRow("offer 200 without sdp")
            << "offer" << 200 << R"({"type":"answer"})"
            << "FormatException: the television's answer is not a session description";
        QTest::newRow("stop 200") << "stop" << 200 << R"({"ok":true})"
                                  << "";
        QTest::newRow("stop 500") << "stop" << 500 << "{}" << postError;
    }

    void answersByStatus()
    {
        QFETCH(QString, operation);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, expected);

        const QJsonObject reply = answer(status, body);
        // The same reply is set for GET and POST, so a row need not know which method its
        // operation uses.
        PyServer server(m_dir.path(), {{"GET", reply}, {"POST", reply}}, m_cert, m_key);
        TvApiClient client;
        QString failure;
        if (operation == QLatin1String("pair"))
            failure =
                failureOf(client.pair(device(server.port, m_pin), QStringLiteral("123456"), QStringLiteral("PC")));
        else if (operation == QLatin1String("status"))
            failure = failureOf(client.status(paired(server.port)));
        else if (operation == QLatin1String("offer"))
            failure = failureOf(client.mirrorOffer(paired(server.port), Json{{"sdp", "v=0"}, {"type", "offer"}}));
        else if (operation == QLatin1String("stop"))
            failure = failureOf(client.mirrorStop(paired(server.port)));
        else
            failure = failureOf(client.sendText(paired(server.port), QStringLiteral("merhaba")));

        // An empty expectation needs the exact comparison, because startsWith with an empty prefix
        // holds for whatever failure came back.
        if (expected.isEmpty())
            QCOMPARE(failure, QString());
        else
            QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        QCOMPARE(server.requests().size(), 1); // no retry
    }

    // The bytes and headers the television receives for each operation.
    void requestsOnTheWire()
    {
        // The host and the port in this answer differ from where the server really listens, which
        // lets the checks below tell which of them the client takes over. %1 becomes the real pin.
        const QString answerBody =
            QStringLiteral(R"({"token":"yeni-token","device":{"id":"tv-9","name":"Rudod OZ","host":"10.20.30.40",)"
                           R"("port":45873,"publicKey":"pk","tlsFingerprint":"%1"}})")
                .arg(m_pin);
        const QJsonObject ok = answer(200, answerBody);
        PyServer server(m_dir.path(), {{"GET", ok}, {"POST", ok}}, m_cert, m_key);
        TvApiClient client;

        const PairedTv result =
            valueOf(client.pair(device(server.port, m_pin), QStringLiteral("042917"), QStringLiteral("Ayşe’nin PC")));
        // The television's own data, reached where it was found.
        QCOMPARE(result.token, QStringLiteral("yeni-token"));
        QCOMPARE(result.device.id, QStringLiteral("tv-9"));
        QCOMPARE(result.device.name, QStringLiteral("Rudod OZ"));
        QCOMPARE(result.device.host, QStringLiteral("127.0.0.1"));
        // Unlike the host, the port is taken from the answer: 45873 is the number in the JSON, not
        // the server's own port.
        QCOMPARE(result.device.port, 45873);
        QCOMPARE(result.device.publicKey, QStringLiteral("pk"));
        QCOMPARE(result.device.tlsFingerprint, m_pin);

        // These calls build their television from server.port instead of using result, whose port
        // 45873 leads nowhere here.
        succeed(client.status(paired(server.port)));
        succeed(client.remote(paired(server.port), RemoteCommand::volumeUp));
        // An empty text must still go out as a request with an empty value; the fourth row of the
        // table below expects it.
        succeed(client.sendText(paired(server.port), QString()));
        succeed(client.sendText(paired(server.port), QStringLiteral("Çay “demli” ☕")));

        const QList<Recorded> got = server.requests();
        // Also guards the loop below, which counts up to got.size() and uses the same index in the
        // five-row table.
        QCOMPARE(got.size(), 5);
        struct Expected {
            const char *method, *path, *body;
            bool token;
        };
        const Expected expected[] = {
            {"POST", "/v1/pair", R"({"code":"042917","clientName":"Ayşe’nin PC"})", false},
            {"GET", "/v1/status", "", true},
            {"POST", "/v1/remote", R"({"command":"volumeUp"})", true},
            {"POST", "/v1/text", R"({"value":""})", true},
            {"POST", "/v1/text", R"({"value":"Çay “demli” ☕"})", true},
        };
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].method, QLatin1String(expected[i].method));
            QCOMPARE(got[i].path, QLatin1String(expected[i].path));
            // Compared as raw bytes, so the order of the keys, the absence of spaces and the
            // unescaped UTF-8 letters are all part of the expectation.
            QCOMPARE(got[i].body, QByteArray(expected[i].body));
            QCOMPARE(got[i].headers[QStringLiteral("content-type")].toString(), QStringLiteral("application/json"));
            if (expected[i].token) {
                // http.server hands header values over as Latin-1 text.
                QCOMPARE(got[i].headers[QStringLiteral("authorization")].toString().toLatin1(),
                         QByteArray("Bearer tok-ÇŞ"));
            } else {
                // Pairing is what yields the token, so its own request cannot carry one.
                QVERIFY(!got[i].headers.contains(QStringLiteral("authorization")));
            }
        }
    }

    // A certificate that differs from the pin never carries a request.
    void pinRefusesOtherCertificates_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("caTrusted");

        // Changes the digit at index 10 to a different one: a 0 becomes 1, anything else becomes
        // 0. The length stays 64 and the other digits still match.
        QString oneDigit = m_pin;
        oneDigit[10] = oneDigit[10] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QTest::newRow("one digit differs") << oneDigit << false;
        // A fingerprint made up of decimal digits alone would be the same in upper case, and the
        // next row would then offer the right pin.
        QVERIFY(m_pin.toUpper() != m_pin);
        QTest::newRow("upper case") << m_pin.toUpper() << false;
        QTest::newRow("empty") << QString() << false;
        // The platform itself would accept this one; the pin still refuses.
        QTest::newRow("trusted by a CA") << m_pin << true;
    }

    void pinRefusesOtherCertificates()
    {
        QFETCH(QString, pin);
        QFETCH(bool, caTrusted);

        // The default configuration belongs to the whole process, so it is kept here and put back
        // after the requests, before later rows run.
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        if (caTrusted) {
            QSslConfiguration trusting = original;
            // Adds the test CA to the existing authorities. The leaf would then pass ordinary
            // verification, which leaves the pin as the reason for a refusal.
            trusting.setCaCertificates(trusting.caCertificates() + QSslCertificate::fromPath(m_caCert));
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        const QJsonObject ok = answer(200, QStringLiteral("{}"));
        // HEAD, GET and POST would all be answered with success. A request that slipped past the
        // pin would thus come back without a failure and be noticed.
        PyServer server(m_dir.path(), {{"GET", ok}, {"POST", ok}, {"HEAD", ok}}, caTrusted ? m_leafCert : m_cert,
                        caTrusted ? m_leafKey : m_key);
        QFile file(path(QStringLiteral("pinned.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("some bytes");
        file.close();

        TvApiClient client;
        const PairedTv tv{device(server.port, pin), QStringLiteral("tok")};
        // The braced list is evaluated from left to right before the loop body runs, so the five
        // operations have been tried by the time the first failure is checked.
        for (const QString &failure :
             {failureOf(client.pair(tv.device, QStringLiteral("123456"), QStringLiteral("PC"))),
              failureOf(client.status(tv)), failureOf(client.sendText(tv, QStringLiteral("x"))),
              failureOf(client.remote(tv, RemoteCommand::home)),
              failureOf(client.sendFile(tv, file.fileName(), true))}) {
            // The wording of the refusal is left open; what counts is that there is one. The
            // request count below shows that nothing reached the server.
            QVERIFY2(!failure.isEmpty(), "a request went through");
        }
        QSslConfiguration::setDefaultConfiguration(original);
        // Zero requests means the refusal came during the handshake, before a token, a code or a
        // file name was sent.
        QCOMPARE(server.requests().size(), 0);

        // The same server with the right pin is reached.
        if (!caTrusted) {
            // Shows that the zero above was not simply a server out of reach. The CA row leaves
            // this out because paired() carries the pin of m_cert, while that server presents the
            // leaf.
            QCOMPARE(failureOf(client.status(paired(server.port))), QString());
            QCOMPARE(server.requests().size(), 1);
        }
    }

    // Whole-exchange limits: an answer that comes after them is abandoned.
    void lateAnswerTimesOut_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("text answered after 7 s") << "text";
        QTest::newRow("file offset answered after 7 s") << "file";
    }

    void lateAnswerTimesOut()
    {
        QFETCH(QString, operation);
        QJsonObject late = answer(200, QStringLiteral("{}"));
        // Seconds the server holds its answer back. POST serves the text row; HEAD serves the file
        // row, which asks for the offset first.
        late[QStringLiteral("delay")] = 7;
        PyServer server(m_dir.path(), {{"POST", late}, {"HEAD", late}}, m_cert, m_key);
        QFile file(path(QStringLiteral("late.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("abc");
        file.close();

        TvApiClient client;
        QElapsedTimer clock;
        // Started when the server is already up, so the time Python takes to start does not count.
        clock.start();
        const QString failure = operation == QLatin1String("text")
                                    ? failureOf(client.sendText(paired(server.port), QStringLiteral("x")))
                                    : failureOf(client.sendFile(paired(server.port), file.fileName(), true));
        QCOMPARE(failure, TvApiClient::timeoutText());
        // Less than the 7 s delay proves that the client gave up by itself. The exact limit is not
        // pinned down here.
        QVERIFY2(clock.elapsed() < 7000, "waited for the late answer");
        QCOMPARE(server.requests().size(), 1); // not repeated, and no POST after the HEAD
    }

    // The file protocol: what the HEAD answer makes the companion send.
    void fileTransfer_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<QJsonObject>("headAnswer");
        QTest::addColumn<int>("postStatus");
        QTest::addColumn<int>("expectedOffset"); // -1: no POST
        QTest::addColumn<QString>("expectedFailure");
        // The digest of the held tail the HEAD answer carries: none (a
        // television that knows nothing of it), the one of this file at the
        // held length, or another file's.
        QTest::addColumn<QString>("tail");

        // A HEAD answer that reports this many bytes as held. The value is text, so that rows can
        // also send something that is not a number.
        const auto held = [](const char *value) {
            QJsonObject reply = answer(200, QString());
            reply[QStringLiteral("headers")] = QJsonObject{{QStringLiteral("x-file-offset"), QLatin1String(value)}};
            return reply;
        };
        const QJsonObject noHeader = answer(200, QString());
        const int size = 5000;
        QTest::newRow("nothing held") << size << true << held("0") << 200 << 0 << ""
                                      << "none";
        QTest::newRow("part held") << size << true << held("1000") << 200 << 1000 << ""
                                   << "none";
        // With 5000 of 5000 bytes held nothing is left to send, so the transfer succeeds without a
        // POST.
        QTest::newRow("all held: HEAD only") << size << true << held("5000") << 200 << -1 << ""
                                             << "none";
        // 6000 held bytes cannot be the beginning of a 5000-byte file, so the upload starts over.
        QTest::newRow("more held: from 0") << size << true << held("6000") << 200 << 0 << ""
                                           << "none";
        QTest::newRow("no offset header") << size << true << noHeader << 200 << 0 << ""
                                          << "none";
        // The text has to be a number as a whole: "12ab" means offset 0, not 12.
        QTest::newRow("garbage offset") << size << true << held("12ab") << 200 << 0 << ""
                                        << "none";
        QTest::newRow("negative offset") << size << true << held("-5") << 200 << 0 << ""
                                         << "none";
        // A refused HEAD is not a failure of the transfer. The file goes out from the start, and
        // the answer to the POST decides.
        QTest::newRow("HEAD refused: offset 0") << size << true << QJsonObject(answer(401, QString())) << 200 << 0 << ""
                                                << "none";
        // The server would report 1000 held bytes, so a client that asked anyway would show itself
        // in the offset as well as in the request count.
        QTest::newRow("no resume: no HEAD") << size << false << held("1000") << 200 << 0 << ""
                                            << "none";
        // Zero held bytes equal the size of zero, so this is the "all held" case and no POST
        // follows.
        QTest::newRow("empty file") << 0 << true << held("0") << 200 << -1 << ""
                                    << "none";
        QTest::newRow("409 refused") << size << true << held("1000") << 409 << 1000 << "Bad state: Dosya gönderilemedi."
                                     << "none";
        QTest::newRow("500 refused") << size << true << held("0") << 500 << 0 << "Bad state: Dosya gönderilemedi."
                                     << "none";
        QTest::newRow("part held, same tail") << size << true << held("1000") << 200 << 1000 << ""
                                              << "same";
        QTest::newRow("part held, another file's tail: from 0") << size << true << held("1000") << 200 << 0 << ""
                                                                << "other";
        QTest::newRow("all held, same tail: HEAD only") << size << true << held("5000") << 200 << -1 << ""
                                                        << "same";
        // The sizes agree, and without a digest this would pass for a finished transfer. The
        // differing tail is what makes the client send the file again.
        QTest::newRow("same size, another file: from 0") << size << true << held("5000") << 200 << 0 << ""
                                                         << "other";
        // The file is one and a half windows long, so the digest covers the end of the held part
        // instead of the whole of it. For the row to mean what it says, 1300000 has to lie above
        // the window and below the file size.
        QTest::newRow("more held than the window, same tail")
            << int(kTailDigestWindow * 3 / 2) << true << held("1300000") << 200 << 1300000 << ""
            << "same";
        QTest::newRow("more held than the window, another tail")
            << int(kTailDigestWindow * 3 / 2) << true << held("1300000") << 200 << 0 << ""
            << "other";
    }

    void fileTransfer()
    {
        QFETCH(int, size);
        QFETCH(bool, resume);
        QFETCH(QJsonObject, headAnswer);
        QFETCH(int, postStatus);
        QFETCH(int, expectedOffset);
        QFETCH(QString, expectedFailure);
        QFETCH(QString, tail);

        // Left uninitialised because the loop below fills every byte. Fresh random content makes a
        // body sent from the wrong offset show up in the comparison.
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char(QRandomGenerator::global()->bounded(256));
        // A name that needs every kind of escape, passed as a folder's
        // relative path.
        const QString relative = QStringLiteral("Tatil Fotoğrafları\\IMG (1)!*'~_-.jpg");
        QFile file(path(QStringLiteral("upload.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        if (tail != QLatin1String("none")) {
            const qint64 held =
                headAnswer[QStringLiteral("headers")][QStringLiteral("x-file-offset")].toString().toLongLong();
            // The last window's worth of the held part. With 1000 bytes held and a larger window,
            // left(1000) is taken whole, so the digest covers bytes 0 to 999.
            QByteArray bytes = content.left(held).right(std::min<qint64>(held, kTailDigestWindow));
            // Flipping one bit is enough for a different digest. Index 0 exists because the rows
            // marked "other" hold at least 1000 bytes.
            if (tail == QLatin1String("other"))
                bytes[0] = char(bytes[0] ^ 1);
            QJsonObject headers = headAnswer[QStringLiteral("headers")].toObject();
            headers[QLatin1String(kTailDigestAnswer)] =
                QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
            // The object above is a copy, so the extended headers have to be stored back into the
            // answer.
            headAnswer[QStringLiteral("headers")] = headers;
        }

        PyServer server(m_dir.path(),
                        {{"HEAD", headAnswer}, {"POST", answer(postStatus, QStringLiteral(R"({"ok":true})"))}}, m_cert,
                        m_key);
        TvApiClient client;
        // Connected before the upload starts, so the first progress signal is not missed.
        QSignalSpy progress(&client, &TvApiClient::uploadProgress);
        const QString failure = failureOf(client.sendFile(paired(server.port), file.fileName(), resume, relative));
        QCOMPARE(failure, expectedFailure);

        QList<Recorded> got = server.requests();
        // The expected escapes in UTF-8: ğ becomes %C4%9F, ı becomes %C4%B1, the space %20 and the
        // backslash %5C. The characters (1)!*'~_-. stay as they are.
        const QByteArray encodedName = "Tatil%20Foto%C4%9Fraflar%C4%B1%5CIMG%20(1)!*'~_-.jpg";
        if (resume) {
            QVERIFY(!got.isEmpty());
            // Taken off the list, so what remains are the uploads, and the checks below are the
            // same with and without resume.
            const Recorded head = got.takeFirst();
            QCOMPARE(head.method, QStringLiteral("HEAD"));
            QCOMPARE(head.path, QStringLiteral("/v1/file"));
            QCOMPARE(head.headers[QStringLiteral("x-file-name")].toString().toLatin1(), encodedName);
            QCOMPARE(head.headers[QStringLiteral("authorization")].toString().toLatin1(), QByteArray("Bearer tok-ÇŞ"));
            QVERIFY(head.body.isEmpty());
            // The question for the digest of the held tail goes with the HEAD; a television that
            // does not know it simply leaves the digest out, as in the "none" rows.
            QCOMPARE(head.headers[QLatin1String(kTailDigestRequest)].toString(),
                     QLatin1String(kTailDigestRequestValue));
        }
        // Nothing was left to send, so neither a POST nor a progress signal is expected.
        if (expectedOffset < 0) {
            QCOMPARE(got.size(), 0);
            QCOMPARE(progress.size(), 0);
            return;
        }
        QCOMPARE(got.size(), 1);
        const Recorded post = got.first();
        QCOMPARE(post.method, QStringLiteral("POST"));
        QCOMPARE(post.path, QStringLiteral("/v1/file"));
        QCOMPARE(post.headers[QStringLiteral("x-file-name")].toString().toLatin1(), encodedName);
        QCOMPARE(post.headers[QStringLiteral("x-file-offset")].toString(), QString::number(expectedOffset));
        // The length of the rest, not of the file: with 1000 of 5000 bytes held it is 4000.
        QCOMPARE(post.headers[QStringLiteral("content-length")].toString(), QString::number(size - expectedOffset));
        QCOMPARE(post.headers[QStringLiteral("authorization")].toString().toLatin1(), QByteArray("Bearer tok-ÇŞ"));
        // Together with the offset header this shows that the held part and the body join up to
        // the whole file, without a gap or an overlap.
        QVERIFY(post.body == content.mid(expectedOffset));

        // Progress counts the offset in and ends at the whole file.
        QVERIFY(!progress.isEmpty());
        // The signal carries the name, the bytes done and the total. The name is the relative one
        // given to sendFile, not the path of the local file.
        for (const QList<QVariant> &step : progress) {
            QCOMPARE(step[0].toString(), relative);
            QVERIFY(step[1].toLongLong() >= expectedOffset);
            QCOMPARE(step[2].toLongLong(), qint64(size));
        }
        // Holds for the 409 and 500 rows too, where the whole body is received and refused
        // afterwards.
        QCOMPARE(progress.last()[1].toLongLong(), qint64(size));
    }

    // The names tried when the television holds another file under a name.
    void candidateNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("candidate");

        QTest::newRow("the name itself first") << "a.txt" << 1 << "a.txt";
        QTest::newRow("before the extension") << "a.txt" << 2 << "a (2).txt";
        QTest::newRow("counting on") << "IMG_0001.JPG" << 3 << "IMG_0001 (3).JPG";
        QTest::newRow("no extension: at the end") << "README" << 2 << "README (2)";
        // A dot at the very start of the name does not begin an extension, so the number goes to
        // the end.
        QTest::newRow("a dotfile has no extension") << ".bashrc" << 2 << ".bashrc (2)";
        QTest::newRow("before the last extension only") << "x.tar.gz" << 2 << "x.tar (2).gz";
        QTest::newRow("a trailing dot") << "a." << 2 << "a (2).";
        QTest::newRow("folders stay") << "Tatil/2024/IMG 1.jpg" << 2 << "Tatil/2024/IMG 1 (2).jpg";
        // The dot sits in a folder's name, and the backslash separates folders just as the slash
        // does; the number therefore follows "a".
        QTest::newRow("backslash folders stay") << "Tatil\\IMG.1\\a" << 2 << "Tatil\\IMG.1\\a (2)";
        QTest::newRow("a dot in a folder is no extension") << "v1.2/notes" << 2 << "v1.2/notes (2)";
        QTest::newRow("a dotfile in a folder") << "ev/.profile" << 12 << "ev/.profile (12)";
        QTest::newRow("the last one tried") << "a.txt" << 1000 << "a (1000).txt";
    }
    void candidateNames()
    {
        QFETCH(QString, name);
        QFETCH(int, number);
        QFETCH(QString, candidate);
        // candidateName is static and works on the text alone, so no server is needed. Number 1
        // stands for the unchanged name, and the numbering in brackets begins at 2.
        QCOMPARE(TvApiClient::candidateName(name, number), candidate);
    }

    // A folder's names asked about in one question: a file the television
    // holds nothing of goes without a HEAD, its body naming what it was told
    // and its digest in the trailer; every other answer, a refusal of that
    // body, and a television that does not know the question leave the file
    // to its own HEAD.
    void namesAskedTogether_data()
    {
        QTest::addColumn<QJsonValue>("heldAnswer");
        // A JSON value because a row gives either one answer for its requests or an array of
        // answers used in turn.
        QTest::addColumn<QJsonValue>("postAnswer");
        QTest::addColumn<QStringList>("expected"); // the requests, in order

        const QJsonObject ok = answer(200, QStringLiteral(R"({"ok":true})"));
        const QString ask = QStringLiteral("ask a.bin b.bin c.bin");
        // The sizes are pasted in as raw JSON, which lets rows include null, strings and
        // fractions.
        const auto held = [](const char *sizes) { return answer(200, QStringLiteral(R"({"held":%1})").arg(sizes)); };
        // Just the 0 for a.bin saves the HEAD. The null and the 7 both send their file to its own
        // HEAD, and the offset used is the one from there, not the 7.
        QTest::newRow("nothing, null, something")
            << QJsonValue(held("[0,null,7]")) << QJsonValue(ok)
            << QStringList{ask, "POST a.bin if-held 0", "HEAD b.bin", "POST b.bin", "HEAD c.bin", "POST c.bin", ask};
        // The first POST meets the 409, after which a.bin takes the HEAD and POST route and
        // succeeds. One refusal does not spoil the other two zeros: b.bin and c.bin still go
        // without a HEAD. Two listed answers serve four uploads, the last one repeating.
        QTest::newRow("held nothing, then refused: asked again")
            << QJsonValue(held("[0,0,0]")) << QJsonValue(QJsonArray{answer(409), ok})
            << QStringList{ask,          "POST a.bin if-held 0", "HEAD a.bin",
                           "POST a.bin", "POST b.bin if-held 0", "POST c.bin if-held 0",
                           ask};
        // The list ends without a second "ask": after the 404 the later askHeld sends nothing, and
        // still reports no failure.
        QTest::newRow("question unknown: not asked again")
            << QJsonValue(answer(404)) << QJsonValue(ok)
            << QStringList{ask, "HEAD a.bin", "POST a.bin", "HEAD b.bin", "POST b.bin", "HEAD c.bin", "POST c.bin"};
        // Two sizes for three names cannot be matched up, so the whole answer is set aside,
        // including the zeros. The question itself is known, though, and is asked again at the
        // end.
        QTest::newRow("answer for other names") << QJsonValue(held("[0,0]")) << QJsonValue(ok)
                                                << QStringList{ask,          "HEAD a.bin", "POST a.bin", "HEAD b.bin",
                                                               "POST b.bin", "HEAD c.bin", "POST c.bin", ask};
        // None of these counts as "holds nothing", not even 0.0; just an integer zero does.
        QTest::newRow("sizes that are not numbers")
            << QJsonValue(held(R"(["0",false,0.0])")) << QJsonValue(ok)
            << QStringList{ask,          "HEAD a.bin", "POST a.bin", "HEAD b.bin",
                           "POST b.bin", "HEAD c.bin", "POST c.bin", ask};
    }
    void namesAskedTogether()
    {
        QFETCH(QJsonValue, heldAnswer);
        QFETCH(QJsonValue, postAnswer);
        QFETCH(QStringList, expected);
        // The files' own HEAD reports nothing held, so the uploads that follow one start at 0 as
        // well, but without the if-held header.
        QJsonObject nothingHeld = answer(200, QString());
        nothingHeld[QStringLiteral("headers")] = QJsonObject{{QStringLiteral("x-file-offset"), QStringLiteral("0")}};
        // The question and the files are both POSTs, so their answers are keyed by method and
        // path; HEAD is used for one path and needs no more than the method.
        PyServer server(m_dir.path(),
                        {{QStringLiteral("POST ") + QLatin1String(kHeldNamesPath), heldAnswer},
                         {"POST /v1/file", postAnswer},
                         {"HEAD", nothingHeld}},
                        m_cert, m_key);
        QStringList names{"a.bin", "b.bin", "c.bin"};
        QMap<QString, QByteArray> content;
        for (const QString &name : names) {
            QFile file(path(name));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // 2000 times the first letter of the name, so a body sent under the wrong name is
            // noticed.
            content[name] = QByteArray(2000, name.at(0).toLatin1());
            file.write(content[name]);
        }
        TvApiClient client;
        // Has to precede the uploads: the client keeps the answer, and the sendFile calls below
        // act on it.
        QCOMPARE(failureOf(client.askHeld(paired(server.port), names)), QString());
        for (const QString &name : names)
            QCOMPARE(failureOf(client.sendFile(paired(server.port), path(name), true)), QString());
        // The second question shows whether the client remembers a television that did not know
        // the first.
        QCOMPARE(failureOf(client.askHeld(paired(server.port), names)), QString());

        QStringList got;
        for (const Recorded &request : server.requests()) {
            const QString name = request.headers[QStringLiteral("x-file-name")].toString();
            if (request.path == QLatin1String(kHeldNamesPath)) {
                QStringList asked;
                // The question's body has the form {"names":[...]}; the names are joined into one
                // line such as "ask a.bin b.bin c.bin".
                for (const QJsonValue &one : QJsonDocument::fromJson(request.body)[QStringLiteral("names")].toArray())
                    asked << one.toString();
                got << QStringLiteral("ask ") + asked.join(QLatin1Char(' '));
                // http.server hands header values over as Latin-1 text.
                QCOMPARE(request.headers[QStringLiteral("authorization")].toString().toLatin1(),
                         QByteArray("Bearer tok-ÇŞ"));
                continue;
            }
            const QJsonValue ifHeld = request.headers[QLatin1String(kIfHeldHeader)];
            // Gives lines such as "POST a.bin if-held 0" or "HEAD b.bin". A missing header is no
            // string and adds nothing.
            got << request.method + QLatin1Char(' ') + name
                       + (ifHeld.isString() ? QStringLiteral(" if-held ") + ifHeld.toString() : QString());
            if (request.method == QLatin1String("POST") && ifHeld.isString()) {
                // Nothing held: the whole file, its digest after the body.
                QCOMPARE(request.headers[QStringLiteral("x-file-offset")].toString(), QStringLiteral("0"));
                if (request.body.isEmpty())
                    continue; // refused before the body
                QCOMPARE(request.body, content[name]);
                // The digest arrives as hex digits in the trailer, after the body it covers, and
                // has to match that of the local file.
                QCOMPARE(request.trailer[QLatin1String(kDigestHeader)].toString().toLatin1(),
                         QCryptographicHash::hash(content[name], QCryptographicHash::Sha256).toHex());
            }
        }
        QCOMPARE(got, expected);
    }

    // More names than one question takes go in several, in order.
    void manyNamesAskedInParts()
    {
        // An answer with one size per name; the number has to match the names asked, since an
        // answer for other names is set aside.
        const auto zeros = [](int count) {
            QStringList sizes;
            for (int i = 0; i < count; ++i)
                sizes << QStringLiteral("0");
            return answer(200, QStringLiteral(R"({"held":[%1]})").arg(sizes.join(QLatin1Char(','))));
        };
        // One full question and one with the rest. 300 names give exactly two requests as long as
        // kHeldNamesMax is at least 150 and below 300.
        PyServer server(m_dir.path(),
                        {{QStringLiteral("POST ") + QLatin1String(kHeldNamesPath),
                          QJsonArray{zeros(kHeldNamesMax), zeros(300 - kHeldNamesMax)}}},
                        m_cert, m_key);
        QStringList names;
        for (int i = 0; i < 300; ++i)
            names << QStringLiteral("klasör/%1.bin").arg(i);
        TvApiClient client;
        QCOMPARE(failureOf(client.askHeld(paired(server.port), names)), QString());
        QStringList asked;
        // Strings the names of the requests together and undoes their percent-encoding, so ö in
        // the folder name comes back. The comparison below then covers order, losses and repeats
        // in one go.
        for (const Recorded &request : server.requests())
            for (const QJsonValue &one : QJsonDocument::fromJson(request.body)[QStringLiteral("names")].toArray())
                asked << QString::fromUtf8(QByteArray::fromPercentEncoding(one.toString().toLatin1()));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(asked, names);
    }

    // A send that is stopped does not wait for the question's answer.
    void askingStopsWithTheSend()
    {
        QJsonObject late = answer(200, QStringLiteral(R"({"held":[0]})"));
        late[QStringLiteral("delay")] = 5;
        PyServer server(m_dir.path(), {{QStringLiteral("POST ") + QLatin1String(kHeldNamesPath), late}}, m_cert, m_key);
        TvApiClient client;
        // Fires inside the nested loop that failureOf runs, while the question is still waiting
        // for its answer.
        QTimer::singleShot(300, &client, [&client] { client.cancelUploads(); });
        QElapsedTimer clock;
        clock.start();
        // Stopping is no error: the question ends without a failure text.
        QCOMPARE(failureOf(client.askHeld(paired(server.port), {QStringLiteral("a.bin")})), QString());
        // 4 s lies between the cancellation at 0.3 s and the answer at 5 s, with room on both
        // sides for a slow machine.
        QVERIFY2(clock.elapsed() < 4000, "waited for the answer after the send was stopped");
        // The request had reached the server, so it was the wait for the answer that was cut
        // short.
        QCOMPARE(server.requests().size(), 1);
    }

    void fileNameDefaultsToLastComponent()
    {
        const QJsonObject held{{"status", 200}, {"body", ""}, {"headers", QJsonObject{{"x-file-offset", "0"}}}};
        PyServer server(m_dir.path(), {{"HEAD", held}, {"POST", answer(200)}}, m_cert, m_key);
        QDir().mkpath(path(QStringLiteral("klasör")));
        QFile file(path(QStringLiteral("klasör/ünlü şarkı.mp3")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("la");
        file.close();
        TvApiClient client;
        QCOMPARE(failureOf(client.sendFile(paired(server.port), file.fileName(), true)), QString());
        const QList<Recorded> got = server.requests();
        QCOMPARE(got.size(), 2);
        // Index 1 is the POST after the HEAD. Without a relative name the folder is dropped and
        // the last component is sent, with ü as %C3%BC, the space as %20, ş as %C5%9F and ı as
        // %C4%B1.
        QCOMPARE(got[1].headers[QStringLiteral("x-file-name")].toString(),
                 QStringLiteral("%C3%BCnl%C3%BC%20%C5%9Fark%C4%B1.mp3"));
    }

    // The pairing check and the files after it ride one connection; a pin
    // registered anew is never carried by a connection checked against an
    // earlier one.
    void filesShareOneConnection()
    {
        const QJsonObject held{{"status", 200}, {"body", ""}, {"headers", QJsonObject{{"x-file-offset", "0"}}}};
        PyServer server(m_dir.path(),
                        {{"GET", answer(200, QStringLiteral(R"({"name":"TV"})"))},
                         {"HEAD", held},
                         {"POST", answer(200, QStringLiteral(R"({"ok":true})"))}},
                        m_cert, m_key);
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            QFile file(path(QStringLiteral("share-%1.bin").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 3000, 3001 and 3002 bytes of a, b and c: both length and content tell the files
            // apart.
            file.write(QByteArray(3000 + i, char('a' + i)));
            files << file.fileName();
        }
        TvApiClient client;
        QCOMPARE(failureOf(client.status(paired(server.port))), QString());
        for (const QString &file : files)
            QCOMPARE(failureOf(client.sendFile(paired(server.port), file, true)), QString());
        QList<Recorded> got = server.requests();
        // One status request, then a HEAD and a POST for each of the three files.
        QCOMPARE(got.size(), 7);
        QCOMPARE(got[0].method, QLatin1String("GET"));
        QCOMPARE(got[0].path, QLatin1String("/v1/status"));
        got.removeFirst();
        // Without the status request, even places are HEADs and odd places POSTs. Each must come
        // from the same client port as the status request, which means the same connection.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(got[i].method, QLatin1String(i % 2 ? "POST" : "HEAD"));
            QCOMPARE(got[i].peerPort, server.requests()[0].peerPort);
        }
        // Place 5 is the POST of the third file, hence 3002 times c.
        QCOMPARE(got[5].body, QByteArray(3002, 'c'));

        // A wrong pin for the same address: refused at a new handshake, by
        // the certificate check, though the connections share one TLS
        // context with the one that the right pin passed.
        PairedTv other = paired(server.port);
        // The same digits in upper case count as a different pin, while the address and the port
        // stay the same. A connection chosen by address alone would let this through.
        other.device.tlsFingerprint = other.device.tlsFingerprint.toUpper();
        QCOMPARE(failureOf(client.sendFile(other, files[0], true)),
                 QSslError(QSslError::CertificateUntrusted).errorString());
        // Still seven: the refused transfer did not even get its HEAD to the server.
        QCOMPARE(server.requests().size(), 7);

        // The right pin again: a connection of its own.
        QCOMPARE(failureOf(client.sendFile(paired(server.port), files[1], true)), QString());
        // Leaves out the status request again. The six file requests are followed by places 6 and
        // 7, the HEAD and POST of this last transfer.
        got = server.requests().mid(1);
        QCOMPARE(got.size(), 8);
        // Returning to the right pin does not bring the first connection back into use, although
        // it was checked against the same pin.
        QVERIFY(got[6].peerPort != got[0].peerPort);
        QCOMPARE(got[7].peerPort, got[6].peerPort);
    }

    // The upload's own TLS against servers that end things their own way:
    // one that speaks TLS 1.2 at most, one that closes every connection
    // after its answer without saying so, one that refuses a long body
    // before reading it. Two files are sent each time.
    void uploadPeers_data()
    {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QString>("expectedFailure");
        QTest::addColumn<int>("connections"); // told apart by the client's port

        QJsonObject held = answer(200, QString());
        held[QStringLiteral("headers")] = QJsonObject{{QStringLiteral("x-file-offset"), QStringLiteral("0")}};
        QJsonObject heldThenClosed = held;
        // The server closes the connection after this answer without announcing it, so the client
        // finds out when it wants to send the next request.
        heldThenClosed[QStringLiteral("close")] = true;
        QJsonObject okThenClosed = answer(200);
        okThenClosed[QStringLiteral("close")] = true;
        QJsonObject refusedEarly = answer(413);
        // The answer is sent before the body has been read, so the client meets it in the middle
        // of its upload.
        refusedEarly[QStringLiteral("early")] = true;

        // Both files, four requests in all, are expected on a single connection with the older
        // protocol too.
        QTest::newRow("TLS 1.2") << QJsonObject{{"HEAD", held}, {"POST", answer(200)}, {"tls", "1.2"}} << "" << 1;
        // Two files with a HEAD and a POST each, and a new connection for each request, make four.
        QTest::newRow("closed after each answer")
            << QJsonObject{{"HEAD", heldThenClosed}, {"POST", okThenClosed}} << "" << 4;
        // The HEAD and the POST of one file share a connection. After the early refusal part of
        // the body is unsent, so the second file starts on a new one: two in all.
        QTest::newRow("refused before the body")
            << QJsonObject{{"HEAD", held}, {"POST", refusedEarly}} << "Bad state: Dosya gönderilemedi." << 2;
        // A peer that vanishes without TLS's goodbye: the connection's own
        // words, not an unexplained TLS failure.
        QJsonObject dropped;
        dropped[QStringLiteral("drop")] = true;
        // The same count for a different reason: here the server ends the connection during each
        // POST.
        QTest::newRow("closed without an answer")
            << QJsonObject{{"HEAD", held}, {"POST", dropped}} << "The remote host closed the connection" << 2;
    }

    void uploadPeers()
    {
        QFETCH(QJsonObject, config);
        QFETCH(QString, expectedFailure);
        QFETCH(int, connections);
        PyServer server(m_dir.path(), config, m_cert, m_key);
        // Larger than the socket buffers on either side, so the body is
        // still being sent when an early answer comes.
        const QByteArray content = QCryptographicHash::hash("seed", QCryptographicHash::Sha256).repeated(250000);
        QFile file(path(QStringLiteral("peer.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        TvApiClient client;
        // The second transfer with the same client shows whether it recovers from the way the
        // first connection ended.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(failureOf(client.sendFile(paired(server.port), file.fileName(), true)), expectedFailure);
        const QList<Recorded> got = server.requests();
        // A HEAD and a POST per file in each row, the failing ones included, so an upload that was
        // refused or dropped is not sent a second time.
        QCOMPARE(got.size(), 4);
        QSet<int> ports;
        // Requests on one connection share the client's port, so the number of different ports is
        // the number of connections.
        for (const Recorded &request : got)
            ports.insert(request.peerPort);
        QCOMPARE(int(ports.size()), connections);
        // The bodies are compared for successful rows only, since an early refusal leaves the body
        // unread. Places 1 and 3 are the two POSTs.
        if (expectedFailure.isEmpty()) {
            QVERIFY(got[1].body == content);
            QVERIFY(got[3].body == content);
        }
    }

    void missingLocalFileFails()
    {
        PyServer server(m_dir.path(), {{"HEAD", answer(200, QString())}}, m_cert, m_key);
        TvApiClient client;
        const QString failure = failureOf(client.sendFile(paired(server.port), path(QStringLiteral("yok.bin")), true));
        // The text is left open because it depends on how the system words a missing file.
        QVERIFY(!failure.isEmpty());
        QCOMPARE(server.requests().size(), 1); // the HEAD; nothing posted
    }
};

// Gives the tests a QCoreApplication, and so an event loop for network and timers, without needing
// a display.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "tst_api_client.moc"
