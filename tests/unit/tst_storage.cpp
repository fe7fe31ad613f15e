// The three secure-storage back ends behind one contract: the in-memory store,
// the owner-only file store and the OS keychain, the latter against a real
// gnome-keyring-daemon on a private D-Bus session bus that this test starts.
// Over 600 lines: every back end runs the one contract table, and the keychain
// cases share the one keyring daemon this binary starts.

#include "domain/app_error.h"
#include "services/channel_secure_storage.h"
#include "services/secure_storage.h"
#include "support/task_wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <optional>

namespace {

struct Step {
    enum Op { Read, Write, Remove } op;
    QString key;
    QString value;                 // for Write
    std::optional<QString> expect; // for Read
};
using Script = QList<Step>;

Step readAbsent(const QString &key) { return {Step::Read, key, {}, std::nullopt}; }
Step readIs(const QString &key, const QString &value) { return {Step::Read, key, {}, value}; }
Step write(const QString &key, const QString &value) { return {Step::Write, key, value, std::nullopt}; }
Step remove(const QString &key) { return {Step::Remove, key, {}, std::nullopt}; }

// Values shaped like the real entries (a private key in PEM, a stored pairing),
// each carrying a marker that must never show up in the program's output.
const QString kPem = QStringLiteral("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIPIRVE-SECRET-PEM-ğüşıöç\n"
                                    "-----END PRIVATE KEY-----\n");
const QString kPairing =
    QStringLiteral(R"({"device":{"id":"tv-1","name":"Rudod OZ","host":"192.168.1.40","port":45873,)"
                   R"("publicKey":"","tlsFingerprint":""},"token":"PIRVE-SECRET-TOKEN-q8Zr_w"})");
const QString kShort = QStringLiteral("PIRVE-SECRET-x");

int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Collects everything the code under test prints while it is alive: Qt's
// messages and the raw standard error stream (libraries below Qt write there).
class OutputCapture {
public:
    OutputCapture()
    {
        s_messages.clear();
        m_previousHandler = qInstallMessageHandler(&OutputCapture::handler);
        m_file.open();
        ::fflush(stderr);
        m_savedStderr = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~OutputCapture() { restore(); }

    QString text()
    {
        restore();
        m_file.seek(0);
        return s_messages + QString::fromUtf8(m_file.readAll());
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_messages += message + QLatin1Char('\n');
    }
    void restore()
    {
        if (m_savedStderr < 0)
            return;
        ::fflush(stderr);
        ::dup2(m_savedStderr, STDERR_FILENO);
        ::close(m_savedStderr);
        m_savedStderr = -1;
        qInstallMessageHandler(m_previousHandler);
    }

    static inline QString s_messages;
    QtMessageHandler m_previousHandler = nullptr;
    QTemporaryFile m_file;
    int m_savedStderr = -1;
};

} // namespace

Q_DECLARE_METATYPE(Script)

namespace {

// The native end of a channel store as the Windows plug-in behaves, on a map.
// Its answers come later, from the event loop, as the embedding delivers
// them; the other modes are the ways a native end can let the app down.
class NativeStore {
public:
    enum Mode { Answer, AnswerWhileSending, Decline, Unsent, StoreFails, WordlessFailure, Garbage };
    explicit NativeStore(Mode mode = Answer) : m_mode(mode) {}

    ChannelSecureStorage::Send send()
    {
        return [this](const QByteArray &request, ChannelSecureStorage::Reply reply) {
            if (m_mode == Unsent)
                return false;
            std::optional<QByteArray> answer = answerTo(request);
            if (m_mode == AnswerWhileSending)
                reply(std::move(answer));
            else
                QMetaObject::invokeMethod(
                    qApp, [reply = std::move(reply), answer = std::move(answer)] { reply(answer); },
                    Qt::QueuedConnection);
            return true;
        };
    }

private:
    std::optional<QByteArray> answerTo(const QByteArray &request)
    {
        const QJsonObject call = QJsonDocument::fromJson(request).object();
        const QString key = call.value(QStringLiteral("key")).toString();
        const QString method = call.value(QStringLiteral("method")).toString();
        QJsonObject answer;
        switch (m_mode) {
        case Decline:
            return std::nullopt;
        case StoreFails:
            answer.insert(QStringLiteral("error"), QStringLiteral("Element not found."));
            break;
        case WordlessFailure:
            answer.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), 1168}});
            break;
        case Garbage:
            return QByteArray("[1,2");
        default:
            if (method == QLatin1String("read"))
                answer.insert(QStringLiteral("value"), m_values.contains(key) ? QJsonValue(m_values.value(key))
                                                                              : QJsonValue(QJsonValue::Null));
            else if (method == QLatin1String("write"))
                m_values.insert(key, call.value(QStringLiteral("value")).toString());
            else if (method == QLatin1String("delete"))
                m_values.remove(key);
            else
                return std::nullopt;
        }
        return QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }

    Mode m_mode;
    QHash<QString, QString> m_values;
};

} // namespace

Q_DECLARE_METATYPE(NativeStore::Mode)

class StorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void contract_data();
    void contract();
    void fileModes_data();
    void fileModes();
    void fileRefusesKeysOutsideItsFolder_data();
    void fileRefusesKeysOutsideItsFolder();
    void keychainAvailability();
    void keychainKeyPrefix();
    void channelFailures_data();
    void channelFailures();
    void defaultStoreChoice_data();
    void defaultStoreChoice();
    void storeChoiceIsRemembered_data();
    void storeChoiceIsRemembered();

private:
    std::unique_ptr<SecureStorage> makeStore(const QString &backend, const QString &tag);
    QString startKeychain();

    QTemporaryDir m_temp;
    std::list<NativeStore> m_nativeStores;
    QString m_busAddress;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    int m_rows = 0;
};

// ---- a private session bus with a real keyring daemon on it ----------------------

void StorageTest::initTestCase()
{
    QVERIFY(m_temp.isValid());
    // Everything (keyrings, the bus socket, the file store) stays in the
    // temporary folder.
    for (const char *dir : {"home", "data", "config", "cache", "runtime"})
        QVERIFY(QDir().mkpath(m_temp.filePath(QLatin1String(dir))));
    QFile::setPermissions(m_temp.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("home"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_temp.filePath(QStringLiteral("runtime"))));

    const QString failure = startKeychain();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QString StorageTest::startKeychain()
{
    for (const char *program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/deps installs it)").arg(QLatin1String(program));

    m_bus = std::make_unique<QProcess>();
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:path=") + m_temp.filePath(QStringLiteral("bus"))});
    if (!m_bus->waitForStarted(10000))
        return QStringLiteral("dbus-daemon did not start: ") + m_bus->errorString();
    while (!m_bus->canReadLine())
        if (!m_bus->waitForReadyRead(10000))
            return QStringLiteral("dbus-daemon printed no address: ")
                   + QString::fromLocal8Bit(m_bus->readAllStandardError());
    m_busAddress = QString::fromLocal8Bit(m_bus->readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());

    m_keyring = std::make_unique<QProcess>();
    m_keyring->start(
        QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!m_keyring->waitForStarted(10000))
        return QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring->errorString();
    // --unlock reads the login keyring's password up to the end of input.
    m_keyring->write("pirve-test-keyring");
    m_keyring->closeWriteChannel();

    for (int attempt = 0; attempt < 100; ++attempt) {
        if (m_keyring->state() != QProcess::Running)
            return QStringLiteral("gnome-keyring-daemon ended: ")
                   + QString::fromLocal8Bit(m_keyring->readAllStandardError());
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        ask.waitForFinished(5000);
        if (ask.readAllStandardOutput().contains("boolean true"))
            return {};
        QTest::qWait(100);
    }
    return QStringLiteral("gnome-keyring-daemon never took org.freedesktop.secrets: ")
           + QString::fromLocal8Bit(m_keyring->readAllStandardError());
}

void StorageTest::cleanupTestCase()
{
    for (QProcess *process : {m_keyring.get(), m_bus.get()}) {
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(5000);
    }
}

std::unique_ptr<SecureStorage> StorageTest::makeStore(const QString &backend, const QString &tag)
{
    if (backend == QLatin1String("memory"))
        return std::make_unique<MemorySecureStorage>();
    if (backend == QLatin1String("file"))
        return std::make_unique<FileSecureStorage>(m_temp.filePath(tag + QStringLiteral("/secure")));
    if (backend == QLatin1String("channel"))
        return std::make_unique<ChannelSecureStorage>(m_nativeStores.emplace_back().send());
    // Its own service name per case, so that cases never see each other's items.
    return std::make_unique<KeychainSecureStorage>(QStringLiteral("pirve-test-") + tag);
}

// ---- one contract for all back ends ---------------------------------------------

void StorageTest::contract_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<Script>("script");

    const QString key = QStringLiteral("paired_tv_v1");
    const QString other = QStringLiteral("tv_tls_private_key_v1");
    const QList<std::pair<const char *, Script>> scripts = {
        {"read absent", {readAbsent(key)}},
        {"write, read", {write(key, kPairing), readIs(key, kPairing), readAbsent(other)}},
        {"overwrite with a shorter value", {write(key, kPem), write(key, kShort), readIs(key, kShort)}},
        {"remove", {write(key, kPairing), remove(key), readAbsent(key)}},
        {"remove absent", {remove(key), readAbsent(key)}},
        {"keys are separate",
         {write(key, kPairing), write(other, kPem), remove(key), readAbsent(key), readIs(other, kPem)}},
        {"write after remove", {write(key, kPem), remove(key), write(key, kPairing), readIs(key, kPairing)}},
    };
    for (const char *backend : {"memory", "file", "keychain", "channel"})
        for (const auto &[name, script] : scripts)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << script;
}

void StorageTest::contract()
{
    QFETCH(QString, backend);
    QFETCH(Script, script);

    const std::unique_ptr<SecureStorage> store = makeStore(backend, QStringLiteral("contract%1").arg(++m_rows));
    OutputCapture capture;
    QStringList written;
    for (const Step &step : script) {
        switch (step.op) {
        case Step::Write:
            testing::wait(store->write(step.key, step.value));
            written << step.value;
            break;
        case Step::Remove:
            testing::wait(store->remove(step.key));
            break;
        case Step::Read: {
            const std::optional<QString> value = testing::wait(store->read(step.key));
            QCOMPARE(value.has_value(), step.expect.has_value());
            if (value)
                QCOMPARE(*value, *step.expect);
            break;
        }
        }
    }
    // Every value carries a marker; quoting or escaping by a printer keeps it.
    const QString output = capture.text();
    static const QRegularExpression marker(QStringLiteral("PIRVE-SECRET-[A-Za-z0-9]+"));
    for (const QString &secret : written)
        for (const QRegularExpressionMatch &match : marker.globalMatch(secret))
            QVERIFY2(!output.contains(match.captured()), "a stored value was printed");
}

// ---- the channel store: what the app makes of its native end -----------------------

void StorageTest::channelFailures_data()
{
    QTest::addColumn<NativeStore::Mode>("mode");
    QTest::addColumn<QString>("failure"); // the text form of every operation's failure; empty: none

    const QString none = QStringLiteral("No secure storage is available on this computer.");
    QTest::newRow("answered while the request is sent") << NativeStore::AnswerWhileSending << QString();
    QTest::newRow("no native end answers") << NativeStore::Decline << none;
    QTest::newRow("the request cannot be sent") << NativeStore::Unsent << none;
    QTest::newRow("the store fails") << NativeStore::StoreFails << QStringLiteral("Element not found.");
    QTest::newRow("the store fails without words")
        << NativeStore::WordlessFailure << QStringLiteral("FormatException: secure storage failed without saying why");
    QTest::newRow("an answer that is no object")
        << NativeStore::Garbage << QStringLiteral("FormatException: secure storage answered no object");
}

void StorageTest::channelFailures()
{
    QFETCH(NativeStore::Mode, mode);
    QFETCH(QString, failure);

    NativeStore native(mode);
    ChannelSecureStorage store(native.send());
    const QString key = QStringLiteral("paired_tv_v1");
    auto outcome = [](auto task) {
        try {
            testing::wait(std::move(task));
            return QString();
        } catch (const std::exception &error) {
            return errorText(error);
        }
    };
    QCOMPARE(outcome(store.write(key, kPairing)), failure);
    QCOMPARE(outcome(store.read(key)), failure);
    if (failure.isEmpty())
        QCOMPARE(testing::wait(store.read(key)), std::optional<QString>(kPairing));
    QCOMPARE(outcome(store.remove(key)), failure);
}

// ---- the file store ---------------------------------------------------------------

void StorageTest::fileModes_data()
{
    QTest::addColumn<bool>("loose");
    QTest::newRow("new folder") << false;
    QTest::newRow("loose folder and file are tightened") << true;
}

void StorageTest::fileModes()
{
    QFETCH(bool, loose);

    const QString folder = m_temp.filePath(QStringLiteral("modes%1/a/b/secure").arg(++m_rows));
    const QString path = folder + QStringLiteral("/paired_tv_v1");
    // No help from the umask: the store sets the modes itself.
    const mode_t previousMask = ::umask(0);
    auto restoreMask = qScopeGuard([&] { ::umask(previousMask); });
    if (loose) {
        QVERIFY(QDir().mkpath(folder));
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        ::chmod(QFile::encodeName(path).constData(), 0644);
    }

    FileSecureStorage store(folder);
    testing::wait(store.write(QStringLiteral("paired_tv_v1"), kPairing));

    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(path), 0600);
    // Nothing but the entry itself is left behind (no half-written copies).
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("paired_tv_v1")});
    QCOMPARE(testing::wait(store.read(QStringLiteral("paired_tv_v1"))), std::optional<QString>(kPairing));
}

void StorageTest::fileRefusesKeysOutsideItsFolder_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("parent") << "../escape";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("dot") << ".";
    QTest::newRow("subfolder") << "sub/escape";
    QTest::newRow("absolute") << "/escape";
    QTest::newRow("empty") << "";
    QTest::newRow("deeper parent") << "../../escape";
    QTest::newRow("trailing line break") << "paired_tv_v1\n";
    QTest::newRow("too long") << QString(65, QLatin1Char('a'));
}

void StorageTest::fileRefusesKeysOutsideItsFolder()
{
    QFETCH(QString, key);

    const QString root = m_temp.filePath(QStringLiteral("keys%1").arg(++m_rows));
    const QString folder = root + QStringLiteral("/store/secure");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    // Files a hostile key would reach: they must stay as they are.
    const QStringList canaries = {root + QStringLiteral("/store/escape"), root + QStringLiteral("/escape"),
                                  folder + QStringLiteral("/sub/escape")};
    for (const QString &canary : canaries) {
        QFile file(canary);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("canary");
    }

    FileSecureStorage store(folder);
    QVERIFY_THROWS_EXCEPTION(AppError, testing::wait(store.write(key, kShort)));
    QVERIFY_THROWS_EXCEPTION(AppError, testing::wait(store.read(key)));
    QVERIFY_THROWS_EXCEPTION(AppError, testing::wait(store.remove(key)));

    for (const QString &canary : canaries) {
        QFile file(canary);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(canary));
        QCOMPARE(file.readAll(), QByteArray("canary"));
    }
    QVERIFY(!QFile::exists(QStringLiteral("/escape")));
}

// ---- the keychain and the default choice ---------------------------------------------

void StorageTest::keychainAvailability()
{
    QVERIFY(testing::wait(KeychainSecureStorage(QStringLiteral("pirve-test-probe")).available()));

    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto restore = qScopeGuard([&] { qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit()); });
    QVERIFY(!testing::wait(KeychainSecureStorage(QStringLiteral("pirve-test-probe")).available()));
}

// The Windows plug-in files each entry as "pirve/<key>": what is stored under
// that name by earlier installations must be what a prefixed store reads,
// and a store without the prefix must not see it.
void StorageTest::keychainKeyPrefix()
{
    const QString service = QStringLiteral("pirve-test-prefix");
    KeychainSecureStorage prefixed(service, QStringLiteral("pirve/"));
    KeychainSecureStorage plain(service);
    testing::wait(plain.write(QStringLiteral("pirve/paired_tv_v1"), kPairing));
    QCOMPARE(testing::wait(prefixed.read(QStringLiteral("paired_tv_v1"))), std::optional<QString>(kPairing));
    QCOMPARE(testing::wait(plain.read(QStringLiteral("paired_tv_v1"))), std::nullopt);

    testing::wait(prefixed.write(QStringLiteral("tv_tls_private_key_v1"), kPem));
    QCOMPARE(testing::wait(plain.read(QStringLiteral("pirve/tv_tls_private_key_v1"))), std::optional<QString>(kPem));
    testing::wait(prefixed.remove(QStringLiteral("paired_tv_v1")));
    QCOMPARE(testing::wait(plain.read(QStringLiteral("pirve/paired_tv_v1"))), std::nullopt);
}

void StorageTest::defaultStoreChoice_data()
{
    QTest::addColumn<bool>("sessionBus");
    QTest::newRow("session bus with a keyring: keychain") << true;
    QTest::newRow("no session bus: owner-only files") << false;
}

void StorageTest::defaultStoreChoice()
{
    QFETCH(bool, sessionBus);

    const QString data = m_temp.filePath(QStringLiteral("default%1").arg(++m_rows));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    if (!sessionBus)
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto restore = qScopeGuard([&] {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("data"))));
    });
    const QString file = data + QStringLiteral("/pirve/secure/tv_identity_id_v1");
    QCOMPARE(FileSecureStorage::defaultFolder(), data + QStringLiteral("/pirve/secure"));

    const std::shared_ptr<SecureStorage> store = SecureStorage::createDefault();
    testing::wait(store->write(QStringLiteral("tv_identity_id_v1"), kShort));
    QCOMPARE(testing::wait(store->read(QStringLiteral("tv_identity_id_v1"))), std::optional<QString>(kShort));

    if (sessionBus) {
        QVERIFY(!QFile::exists(file));
        KeychainSecureStorage keychain;
        QCOMPARE(testing::wait(keychain.read(QStringLiteral("tv_identity_id_v1"))), std::optional<QString>(kShort));
    } else {
        QVERIFY(QFile::exists(file));
        QCOMPARE(modeOf(file), 0600);
    }

    testing::wait(store->remove(QStringLiteral("tv_identity_id_v1")));
    QVERIFY(!QFile::exists(file));
    QCOMPARE(testing::wait(store->read(QStringLiteral("tv_identity_id_v1"))), std::optional<QString>());
}

void StorageTest::storeChoiceIsRemembered_data()
{
    QTest::addColumn<bool>("busAtFirstStart");
    QTest::newRow("first start with a keyring") << true;
    QTest::newRow("first start without one") << false;
}

// A later start with the other situation keeps the first start's store: the
// secrets written then are read back, or the start fails loudly; it never
// reads an empty store in their place.
void StorageTest::storeChoiceIsRemembered()
{
    QFETCH(bool, busAtFirstStart);

    const QString data = m_temp.filePath(QStringLiteral("remembered%1").arg(++m_rows));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    auto restore = qScopeGuard([&] {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_temp.filePath(QStringLiteral("data"))));
    });
    const auto setBus = [&](bool up) {
        if (up)
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    };
    const QString key = QStringLiteral("tv_identity_id_v1");
    const QString value = QStringLiteral("remembered-%1").arg(m_rows);

    setBus(busAtFirstStart);
    testing::wait(SecureStorage::createDefault()->write(key, value));

    setBus(!busAtFirstStart);
    const std::shared_ptr<SecureStorage> later = SecureStorage::createDefault();
    if (busAtFirstStart) {
        QString failure;
        try {
            testing::wait(later->read(key));
        } catch (const AppError &error) {
            failure = error.text();
        }
        QVERIFY2(failure.contains(QLatin1String("keychain")), qPrintable(failure));
        QVERIFY(!QFile::exists(data + QStringLiteral("/pirve/secure/") + key));
    } else {
        QCOMPARE(testing::wait(later->read(key)), std::optional<QString>(value));
    }

    // Back in the first situation, everything is where it was.
    setBus(busAtFirstStart);
    QCOMPARE(testing::wait(SecureStorage::createDefault()->read(key)), std::optional<QString>(value));
    testing::wait(SecureStorage::createDefault()->remove(key));
}

QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
