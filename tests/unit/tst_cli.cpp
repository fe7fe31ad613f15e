// pirve-cli as a user runs it: the built program, in a process of its own,
// against the receiver running in this test's process, with its own HOME.
// Both live in a network namespace of this test's own, so the receiver has
// the fixed ports and the broadcast of a search has no route.

#include "domain/models.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/tls_identity.h"
#include "services/local_network/tv_api_client.h"
#include "services/secure_storage.h"
#include "support/network_namespace.h"
#include "support/task_wait.h"
#include "support/tv_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Starts the built command-line program as a child process and checks its exit status, its two
// output streams and what the receiver in this process stored or reported. init gives each test a
// fresh home and work folder and a newly started receiver; run starts the program there and keeps
// this thread's event loop turning until it ends. Result carries the outcome back, with -1 as the
// status of a run that crashed or was killed. Between runs the pairing and the last search live in
// the program's home, so the steps inside a test depend on their order.
struct Result {
    int status = -1;
    QString out;
    QString err;
};

} // namespace

// main passes in whether the private network could be entered; if it could not, the skip in
// initTestCase skips the tests as a whole.
class CliTest : public QObject {
    Q_OBJECT

public:
    explicit CliTest(bool ownNetwork) : m_ownNetwork(ownNetwork) {}

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void typedAddress_data();
    void typedAddress();
    void commandLineErrors_data();
    void commandLineErrors();
    void help();
    void session();
    void proxyOfTheUser();
    void progressOnTerminal();

private:
    // viaTerminal is a terminal width in columns, given as text; empty means plain pipes. The
    // variables in extra are laid over the small environment built inside.
    Result run(const QStringList &arguments, const QString &viaTerminal = QString(),
               const QProcessEnvironment &extra = QProcessEnvironment());
    void keepSearch(const QList<TvDevice> &devices);
    QString received() const { return m_tvHome.filePath(QStringLiteral("Documents/Received")); }
    // Describes the running receiver, so it needs m_server. The name is deliberately unlike the
    // one `status` prints, which lets session tell the search's name from the stored one.
    TvDevice device() const
    {
        return TvDevice{QStringLiteral("tv-id"),
                        QStringLiteral("Salon"),
                        QStringLiteral("127.0.0.1"),
                        kApiPort,
                        QString(),
                        m_server->tlsIdentity().fingerprint()};
    }

    bool m_ownNetwork;
    QString m_program;
    // Kept for the whole run, because HOME of this process points into it; the program's own
    // folders below are replaced for each test.
    QTemporaryDir m_tvHome;
    std::unique_ptr<QTemporaryDir> m_home; // the CLI's
    std::unique_ptr<QTemporaryDir> m_work;
    // Held here as well as by the receiver, so that session can start a second receiver on the
    // same storage.
    std::shared_ptr<MemorySecureStorage> m_tvStorage;
    std::unique_ptr<LocalTvServer> m_server;
    // Filled by the receiver's signal while the event loop turns, which happens inside run and the
    // waiting macros.
    QList<ReceiverEvent> m_events;
};

void CliTest::initTestCase()
{
    if (!m_ownNetwork)
        QSKIP("needs a network namespace of its own (root, or unprivileged user namespaces)");
    m_program = QCoreApplication::applicationDirPath() + QStringLiteral("/../cli/pirve-cli");
    QVERIFY2(QFileInfo(m_program).isExecutable(), qPrintable(m_program + QStringLiteral(" is not built")));
    QVERIFY(m_tvHome.isValid());
    // Set before init starts the first receiver, which files uploads under this home. The program
    // gets a different HOME in run, so the two do not share files.
    qputenv("HOME", QFile::encodeName(m_tvHome.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_tvHome.filePath(QStringLiteral(".config"))));
}

void CliTest::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_work = std::make_unique<QTemporaryDir>();
    // The receiver's home outlives a single test; a file left from an earlier one could satisfy a
    // later size check.
    QDir(received()).removeRecursively();
    m_tvStorage = std::make_shared<MemorySecureStorage>();
    m_server = testing::plainTvServer(m_tvStorage);
    testing::wait(m_server->start());
    QObject::connect(m_server.get(), &LocalTvServer::events, this,
                     [this](const ReceiverEvent &event) { m_events << event; });
}

void CliTest::cleanup()
{
    // The receiver goes first, so that it can add no event after the list is cleared, and so that
    // its fixed port is free for the next one.
    m_server.reset();
    m_events.clear();
}

Result CliTest::run(const QStringList &arguments, const QString &viaTerminal, const QProcessEnvironment &extra)
{
    QProcess process;
    // Starts out empty: nothing of this process's own environment, such as its HOME or a proxy
    // setting, reaches the program unless it is inserted here.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), m_home->path());
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    // Inserted last, so a caller's value wins over the ones above.
    environment.insert(extra);
    // No session bus: the pairing goes to the owner-only file store in HOME.
    process.setProcessEnvironment(environment);
    // Relative names such as "a.bin" in the arguments are looked up in this folder.
    process.setWorkingDirectory(m_work->path());
    if (viaTerminal.isEmpty()) {
        process.start(m_program, arguments);
    } else {
        // script(1) gives the program a pseudo-terminal of the given width.
        QStringList quoted;
        // script takes a single shell command, so each word is put in single quotes and a quote
        // inside it is closed, escaped and reopened: it's becomes 'it'\''s'.
        for (const QString &argument : QStringList{m_program} + arguments)
            quoted << QLatin1Char('\'') + QString(argument).replace(QLatin1Char('\''), QStringLiteral("'\\''"))
                          + QLatin1Char('\'');
        // With -e the exit status of the command is passed on, and /dev/null takes the typescript.
        // The program's error output goes to the same pseudo-terminal, so it ends up in out and
        // not in err.
        process.start(QStringLiteral("script"),
                      {QStringLiteral("-qefc"), QStringLiteral("stty cols %1; ").arg(viaTerminal) + quoted.join(' '),
                       QStringLiteral("/dev/null")});
    }
    // The receiver answers on this thread's loop: keep it turning.
    QDeadlineTimer deadline(60000);
    // A blocking waitForFinished would stop the receiver from answering and both sides would wait
    // for each other; the short waits let its sockets work.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(5);
    // A killed process counts as a crash exit, so the result has status -1, which matches no
    // status the tests expect.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        qWarning("pirve-cli %s did not end", qPrintable(arguments.join(' ')));
    }
    return Result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                  QString::fromUtf8(process.readAllStandardOutput()),
                  QString::fromUtf8(process.readAllStandardError())};
}

void CliTest::keepSearch(const QList<TvDevice> &devices)
{
    // What 'discover' keeps, as the CLI would have written it.
    Json list = Json::array();
    // The order matters: the first device is number 1 for `pair`, the second number 2.
    for (const TvDevice &device : devices)
        list.push_back(device.toJson());
    const QString path = m_home->filePath(QStringLiteral(".cache/pirve/last-search.json"));
    // The home is new for each test, so the folders of the cache do not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(list.dump()));
}

void CliTest::typedAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("host"); // empty: not an address
    QTest::addColumn<int>("port");

    // Without a port the expected one is 45873, the same that `status` shows for the receiver.
    QTest::newRow("address") << "192.168.1.40"
                             << "192.168.1.40" << 45873;
    QTest::newRow("address and port") << "10.0.0.7:45999"
                                      << "10.0.0.7" << 45999;
    QTest::newRow("spaces around") << " 10.0.0.7 "
                                   << "10.0.0.7" << 45873;
    // Must not pass as an address, or `pair 1` could not mean the first entry of the kept search.
    QTest::newRow("a list number") << "1"
                                   << "" << 0;
    QTest::newRow("three parts") << "10.0.7"
                                 << "" << 0;
    QTest::newRow("a part over 255") << "10.0.0.256"
                                     << "" << 0;
    QTest::newRow("hexadecimal") << "0x0a.0.0.1"
                                 << "" << 0;
    QTest::newRow("port 0") << "10.0.0.7:0"
                            << "" << 0;
    // One above 65535, the largest port there is.
    QTest::newRow("port too large") << "10.0.0.7:65536"
                                    << "" << 0;
    QTest::newRow("empty port") << "10.0.0.7:"
                                << "" << 0;
    QTest::newRow("a name") << "tv.local"
                            << "" << 0;
}

void CliTest::typedAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto parsed = TvApiClient::parseAddress(typed);
    // Returns here because the checks below read the parsed value, which does not exist for a
    // refused input.
    if (host.isEmpty()) {
        QVERIFY(!parsed);
        return;
    }
    QVERIFY(parsed);
    QCOMPARE(parsed->first, host);
    QCOMPARE(parsed->second, port);
}

void CliTest::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A fragment to be found in the error output, not the whole message.
    QTest::addColumn<QString>("says");

    QTest::newRow("nothing") << QStringList{} << "no command";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << "unknown command 'frobnicate'";
    QTest::newRow("unknown option") << QStringList{"send", "--fast", "a"} << "unknown option '--fast'";
    QTest::newRow("pair without code") << QStringList{"pair", "1"} << "pirve-cli pair <tv> <code>";
    // Five digits, one short of a code.
    QTest::newRow("pair with a short code") << QStringList{"pair", "1", "12345"} << "six digits";
    QTest::newRow("send nothing") << QStringList{"send"} << "pirve-cli send <file>...";
    QTest::newRow("two folders") << QStringList{"send-folder", "a", "b"} << "pirve-cli send-folder <folder>";
    // Two words without quotes reach the program as two arguments, which must be refused rather
    // than joined or cut.
    QTest::newRow("unquoted text") << QStringList{"text", "two", "words"} << "pirve-cli text <value>";
    QTest::newRow("unknown key") << QStringList{"key", "jump"} << "the keys are up, down, left, right, select";
    QTest::newRow("status with an argument") << QStringList{"status", "now"} << "pirve-cli status";
    // The option itself is known but belongs to another command; it has to be refused, not
    // silently ignored.
    QTest::newRow("--verbose with send") << QStringList{"send", "--verbose", "a"} << "belong to 'discover'";
    QTest::newRow("--interface with pair")
        << QStringList{"pair", "--interface", "eth0", "1", "123456"} << "belong to 'discover'";
    QTest::newRow("--interface without a name") << QStringList{"discover", "--interface"} << "--interface needs";
    // The spelling with an equals sign carries an empty name and must end in the same message as
    // the missing one above.
    QTest::newRow("--interface= empty") << QStringList{"discover", "--interface="} << "--interface needs";
}

void CliTest::commandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);

    const Result result = run(arguments);
    // Status 2 stands for a command line that makes no sense; a well-formed command that fails
    // gives 1, as session checks.
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains(says), qPrintable(result.err));
    QVERIFY(result.err.contains(QStringLiteral("--help")));
    // Usage errors go to the error stream alone, so a script reading the output gets nothing.
    QCOMPARE(result.out, QString());
    QVERIFY(m_events.isEmpty());
}

void CliTest::help()
{
    const Result result = run({QStringLiteral("--help")});
    QCOMPARE(result.status, 0);
    for (const char *command : {"discover", "pair <tv> <code>", "status", "forget", "send <file>...",
                                "send-folder <folder>", "text <value>", "key <command>", "volumeUp", "playPause"})
        QVERIFY2(result.out.contains(QLatin1String(command)), command);
    // A text that looks like an option is sent after "--".
    QCOMPARE(run({QStringLiteral("text"), QStringLiteral("--"), QStringLiteral("--help")}).status, 1);
}

void CliTest::session()
{
    // Nothing to choose from before a search.
    Result result = run({QStringLiteral("pair"), QStringLiteral("1"), m_server->pairCode()});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains(QStringLiteral("pirve-cli discover")), qPrintable(result.err));

    // A search that cannot send its probe fails and keeps no list.
    result = run({QStringLiteral("discover")});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.startsWith(QStringLiteral("TV aranamadı: ")), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(m_home->filePath(QStringLiteral(".cache/pirve/last-search.json"))));

    TvDevice other = device();
    other.host = QStringLiteral("127.0.0.2");
    other.port = 1; // nobody answers there
    other.id = QStringLiteral("other");
    // The unreachable device is put first, so number 1 fails later on and number 2 is the
    // receiver.
    keepSearch({other, device()});

    // Two devices are kept, so 3 is just past the end of the list.
    result = run({QStringLiteral("pair"), QStringLiteral("3"), m_server->pairCode()});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains(QStringLiteral("1 to 2")), qPrintable(result.err));

    // By number, with a wrong code; then by address with the right one.
    const QString code = m_server->pairCode();
    // The real code could itself be 000000; then 111111 is used, so the code sent is wrong in
    // either case.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    result = run({QStringLiteral("pair"), QStringLiteral("2"), wrong});
    QCOMPARE(result.status, 1);
    QCOMPARE(result.err, QStringLiteral("FormatException: Eşleşme kodu yanlış.\n"));
    result = run({QStringLiteral("pair"), QStringLiteral("127.0.0.1"), code});
    QCOMPARE(result.status, 0);
    // The typed address is that of the second kept device, and the message uses the name kept with
    // it, "Salon".
    QCOMPARE(result.out, QStringLiteral("Salon bağlandı.\n"));
    QCOMPARE(result.err, QString());

    result = run({QStringLiteral("status")});
    QCOMPARE(result.status, 0);
    QVERIFY2(result.out.contains(QStringLiteral("Rudod OZ")) && result.out.contains(QStringLiteral("127.0.0.1:45873")),
             qPrintable(result.out));

    // Files, not on a terminal: notices and plain progress lines.
    QFile a(m_work->filePath(QStringLiteral("a.bin")));
    QVERIFY(a.open(QIODevice::WriteOnly));
    // 3 * 1024 * 1024 bytes, which the progress line must show as 3.00 MiB.
    a.write(QByteArray(3 * 1024 * 1024, 'a'));
    a.close();
    QFile b(m_work->filePath(QStringLiteral("b ğ.txt")));
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write("bee");
    b.close();
    m_events.clear();
    result = run({QStringLiteral("send"), QStringLiteral("a.bin"), QStringLiteral("b ğ.txt")});
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QString());
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), QStringLiteral("a.bin gönderiliyor…"));
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [](const QString &line) {
                             return line.startsWith(QStringLiteral("a.bin: 3.00 MiB / 3.00 MiB (100%)"));
                         }),
             qPrintable(result.out));
    // A carriage return would mean that the line was redrawn in place, which belongs to a terminal
    // and not to a pipe.
    QVERIFY(!result.out.contains(QLatin1Char('\r')));
    QVERIFY2(lines.contains(QStringLiteral("b ğ.txt gönderiliyor…")), qPrintable(result.out));
    QCOMPARE(lines.last(), QStringLiteral("Dosya aktarımı tamamlandı."));
    QCOMPARE(QFileInfo(received() + QStringLiteral("/a.bin")).size(), 3 * 1024 * 1024);
    // The receiver stores the ğ as an underscore; the 3 bytes are the content "bee".
    QCOMPARE(QFileInfo(received() + QStringLiteral("/b _.txt")).size(), 3);

    // A failed file ends the command with an error.
    result = run({QStringLiteral("send"), QStringLiteral("missing.txt")});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.startsWith(QStringLiteral("missing.txt gönderilemedi: ")), qPrintable(result.err));

    // A folder that cannot be read.
    result = run({QStringLiteral("send-folder"), QStringLiteral("no-such-folder")});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains(QStringLiteral("no-such-folder")), qPrintable(result.err));

    // Drops the events of the uploads, so the comparison below sees the text and the key alone.
    m_events.clear();
    QCOMPARE(run({QStringLiteral("text"), QStringLiteral("Merhaba dünya")}).status, 0);
    QCOMPARE(run({QStringLiteral("key"), QStringLiteral("volumeDown")}).status, 0);
    // The order is certain because the second program starts after the first has ended; the
    // waiting form gives late events time to arrive.
    QTRY_COMPARE(m_events, (QList<ReceiverEvent>{{ReceiverEventType::text, QStringLiteral("Merhaba dünya")},
                                                 {ReceiverEventType::remote, QStringLiteral("volumeDown")}}));

    // The receiver restarts: its tokens are gone, and the pairing with them.
    cleanup();
    // Same storage, new receiver. The event signal is not connected again, so m_events stays empty
    // from here on.
    m_server = testing::plainTvServer(m_tvStorage);
    testing::wait(m_server->start());
    result = run({QStringLiteral("text"), QStringLiteral("x")});
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains(QStringLiteral("not paired")), qPrintable(result.err));
    result = run({QStringLiteral("status")});
    QCOMPARE(result.status, 1);
    // Being unpaired is the answer to `status`, so it goes to the ordinary output even though the
    // exit status is 1.
    QCOMPARE(result.out, QStringLiteral("Not paired.\n"));

    // Pairing again and forgetting.
    QCOMPARE(run({QStringLiteral("pair"), QStringLiteral("1"), m_server->pairCode()}).status, 1); // unreachable
    // The address with its port is typed out, since number 1 in the kept list leads to the device
    // that does not answer.
    QCOMPARE(run({QStringLiteral("pair"), QStringLiteral("127.0.0.1:45873"), m_server->pairCode()}).status, 0);
    QCOMPARE(run({QStringLiteral("forget")}).status, 0);
    QCOMPARE(run({QStringLiteral("status")}).status, 1);
}

void CliTest::proxyOfTheUser()
{
    // A proxy in the user's environment (a work setup's, say) cannot reach a
    // television on the local network. It is never asked: before, the
    // pairing check went to it, failed, and the stored pairing was forgotten.
    QTcpServer proxy;
    // No port is given, so the system picks a free one, which goes into the proxy address below.
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    int asked = 0;
    // Runs while run turns the event loop. Each connection is counted and cut at once, so a
    // program that did use the proxy would fail quickly instead of hanging.
    QObject::connect(&proxy, &QTcpServer::newConnection, &proxy, [&proxy, &asked] {
        while (QTcpSocket *socket = proxy.nextPendingConnection()) {
            ++asked;
            socket->abort();
            socket->deleteLater();
        }
    });
    QProcessEnvironment withProxy;
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort());
    // Network libraries differ in which spelling they read, so both are set.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        withProxy.insert(QString::fromLatin1(name), address);
    // A loopback address is never sent to a proxy anyway: the television
    // gets a private address of its own, on this namespace's loopback (no
    // route comes with it, so a search still has nowhere to go).
    const QString tv = QStringLiteral("10.62.0.1");
    // `replace` also succeeds when the address is already there, where `add` would fail.
    QCOMPARE(QProcess::execute(QStringLiteral("ip"),
                               {QStringLiteral("addr"), QStringLiteral("replace"), tv + QStringLiteral("/32"),
                                QStringLiteral("dev"), QStringLiteral("lo")}),
             0);

    Result result = run({QStringLiteral("pair"), tv, m_server->pairCode()}, {}, withProxy);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QString());
    QFile file(m_work->filePath(QStringLiteral("note.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("note");
    file.close();
    // The pairing check of each start, a request of the API and an upload.
    for (const QStringList &arguments : {QStringList{QStringLiteral("status")},
                                         QStringList{QStringLiteral("text"), QStringLiteral("merhaba")},
                                         QStringList{QStringLiteral("send"), QStringLiteral("note.txt")}}) {
        result = run(arguments, {}, withProxy);
        // The message names the command, since the loop runs three of them through one check.
        QVERIFY2(result.status == 0, qPrintable(arguments.join(' ') + QStringLiteral(": ") + result.err));
    }
    // The 4 bytes of "note": the upload really arrived and did not merely report success.
    QCOMPARE(QFileInfo(received() + QStringLiteral("/note.txt")).size(), 4);
    QCOMPARE(asked, 0);
}

void CliTest::progressOnTerminal()
{
    keepSearch({device()});
    // Number 1 is the receiver here, because the kept list holds nothing else.
    QCOMPARE(run({QStringLiteral("pair"), QStringLiteral("1"), m_server->pairCode()}).status, 0);
    QFile big(m_work->filePath(QStringLiteral("big.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(24 * 1024 * 1024, 'b'));
    big.close();

    // Runs inside a pseudo-terminal 72 columns wide, which is what turns on the redrawn progress
    // line.
    const Result result = run({QStringLiteral("send"), QStringLiteral("big.bin")}, QStringLiteral("72"));
    QCOMPARE(result.status, 0);
    // Redrawn in place: each frame clears the line; the last one is full and
    // fits the terminal's width.
    const QStringList frames = result.out.split(QStringLiteral("\r\033[K"));
    QVERIFY2(frames.size() >= 2, qPrintable(result.out));
    // The last piece also holds the lines printed after the bar; the cut at the line break keeps
    // the bar, and trimming drops the carriage return that a terminal puts before it.
    const QString last = frames.last().section(QLatin1Char('\n'), 0, 0).trimmed();
    QVERIFY2(last.startsWith(QStringLiteral("big.bin [")), qPrintable(last));
    QVERIFY2(last.contains(QStringLiteral("100% 24.0 MiB / 24.0 MiB")) && last.contains(QStringLiteral("/s  done")),
             qPrintable(last));
    // A dash before the closing bracket would be an unfilled part of the bar; dashes after it are
    // let through.
    QVERIFY2(!last.contains(QLatin1Char('-')) || last.indexOf(QLatin1Char(']')) < last.indexOf(QLatin1Char('-')),
             qPrintable(last)); // the bar is full
    // One less than the 72 columns: a line that fills the last column can make a terminal wrap,
    // and the next redraw would then clear the wrong line.
    QVERIFY2(last.size() <= 71, qPrintable(last));
    QVERIFY(result.out.contains(QStringLiteral("Dosya aktarımı tamamlandı.")));
    QCOMPARE(QFileInfo(received() + QStringLiteral("/big.bin")).size(), 24 * 1024 * 1024);
}

int main(int argc, char **argv)
{
    // An empty string reports success. This comes before the application object, because threads
    // inherit the namespace of the thread that starts them, and one started earlier would stay in
    // the old network.
    const bool ownNetwork = testing::enterOwnNetwork().isEmpty();
    QCoreApplication application(argc, argv);
    CliTest test(ownNetwork);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cli.moc"
