// The controller's start-up on the desktop build, its common error capture and
// the two companion actions that only touch state and storage.

#include "app_controller.h"
#include "controller/pairing_session.h"
#include "domain/app_error.h"
#include "domain/models.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_spy.h"
#include "support/controller_test_hook.h"
#include "support/task_wait.h"

#include <QCoroTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

// The tests share one pattern: seed a store and, where needed, the controller's state, attach a
// listener, run one action, then check state, store and notifications. Seeding comes before the
// listener so that only the action's own notifications are counted. This is the key under which
// the pairing is seeded and expected to stay or vanish.
const QString kKey = QString::fromLatin1(kPairedTvKey);

// The in-memory store, with failures on demand and a record of deletions.
class ScriptedStorage final : public SecureStorage {
public:
    // The throw happens inside the coroutine, so the failure surfaces where the task is awaited.
    // The key is taken by value because the coroutine may outlive the caller's string.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (readFailure)
            throw *readFailure;
        co_return co_await memory.read(key);
    }
    QCoro::Task<> write(QString key, QString value) override { co_await memory.write(key, value); }
    // The failure is checked first, so a failed removal neither appears in the record nor touches
    // the stored values. A successful one is recorded even if the key was absent.
    QCoro::Task<> remove(QString key) override
    {
        if (removeFailure)
            throw *removeFailure;
        removed << key;
        co_await memory.remove(key);
    }

    MemorySecureStorage memory;
    // A set failure stays set, so every later read throws it again until the test resets it; the
    // same holds for removals.
    std::optional<AppError> readFailure;
    std::optional<AppError> removeFailure;
    QStringList removed;
};

// Sockets this process holds open: a network request would show up here.
int openSockets()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The links in this directory name sockets and pipes rather than real paths, so Qt treats them
    // as broken links and lists them only with the System filter.
    for (const QString &entry : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // readlink does not terminate its result; the zeroed buffer and the length one short of
        // its size keep the last byte zero for the comparison.
        char target[256] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(entry));
        // A socket's link reads like "socket:[4242]", so comparing the first seven characters is
        // enough. A descriptor closed since the listing makes readlink return -1 and is skipped.
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
            ++count;
    }
    return count;
}

// Records, at each notification, what the listeners would read.
using Listener = testing::ControllerSpy;

// The loopback host keeps any connection attempt on this machine. The port can be chosen so that a
// test may point the pairing at a closed one; the repeated text gives 64 characters.
PairedTv samplePairing(int port = 45873)
{
    return PairedTv{TvDevice{QStringLiteral("tv-1"), QStringLiteral("Rudod OZ"), QStringLiteral("127.0.0.1"), port,
                             QString(), QStringLiteral("ab").repeated(32)},
                    QStringLiteral("token-abc")};
}

} // namespace

// QTest::addColumn needs the enum registered as a metatype, and the macro must stand at global
// scope, before its first use in a data table.
Q_DECLARE_METATYPE(AppError::Kind)

class AppControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Qt Test calls a slot ending in _data first, then runs the slot of the same name once for
    // each row it added.
    void desktopStartWithoutPairing();
    void storageReadFailure_data();
    void storageReadFailure();
    void unusableStoredPairing_data();
    void unusableStoredPairing();
    void guarded_data();
    void guarded();
    void clearMessages_data();
    void clearMessages();
    void forgetTv();
    void forgetTvDeletionFailure();

private:
    // As a member the directory lives through the whole run and is removed together with the test
    // object.
    QTemporaryDir m_home;
};

// Runs once before the other slots, so both variables already point into the temporary directory
// when the first controller is built. If it fails, Qt Test runs none of the tests.
void AppControllerTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
}

void AppControllerTest::desktopStartWithoutPairing()
{
    // Shared ownership lets the test inspect the store after handing it to the controller.
    auto storage = std::make_shared<ScriptedStorage>();
    AppController controller(std::make_unique<PlatformBridge>(), storage);
    QCOMPARE(controller.isLoading(), true);
    Listener listener(controller);
    QSignalSpy spy(&controller, &AppController::changed);
    const int socketsBefore = openSockets();

    testing::wait(controller.initialize());

    QCOMPARE(spy.count(), 1);
    // One entry of false means the loading flag was already off when the single notification went
    // out. Notifying before clearing it would have recorded true.
    QCOMPARE(listener.loading, QList<bool>{false});
    QCOMPARE(controller.isLoading(), false);
    QCOMPARE(controller.isTelevision(), false);
    QCOMPARE(controller.isSearching(), false);
    QCOMPARE(controller.error(), std::nullopt);
    QCOMPARE(controller.notice(), std::nullopt);
    QVERIFY(!controller.pairedTv());
    QVERIFY(controller.devices().empty());
    QVERIFY(!controller.server() && !controller.mirror() && !controller.lastEvent());
    // No native code was asked, nothing went on the network, nothing was
    // written or deleted.
    QCOMPARE(controller.bridge()->channel().callsSent(), 0);
    QCOMPARE(openSockets(), socketsBefore);
    QVERIFY(storage->memory.values.isEmpty());
    QVERIFY(storage->removed.isEmpty());
}

void AppControllerTest::storageReadFailure_data()
{
    QTest::addColumn<AppError::Kind>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");

    // Only the platform kind shows its message unchanged; the state and format kinds get a prefix,
    // so "bad entry" becomes "FormatException: bad entry".
    QTest::newRow("platform") << AppError::Kind::Platform
                              << "The name org.freedesktop.secrets was not provided by any .service files"
                              << "The name org.freedesktop.secrets was not provided by any .service files";
    QTest::newRow("state") << AppError::Kind::State << "keyring is locked"
                           << "Bad state: keyring is locked";
    QTest::newRow("format") << AppError::Kind::Format << "bad entry"
                            << "FormatException: bad entry";
}

void AppControllerTest::storageReadFailure()
{
    QFETCH(AppError::Kind, kind);
    QFETCH(QString, message);
    QFETCH(QString, text);

    auto storage = std::make_shared<ScriptedStorage>();
    // The stored pairing is well formed, so the injected read failure is the only reason for the
    // controller to end up without one.
    storage->memory.values.insert(kKey, QString::fromStdString(samplePairing().toJson().dump()));
    storage->readFailure = AppError(kind, message);
    AppController controller(std::make_unique<PlatformBridge>(), storage);
    Listener listener(controller);

    testing::wait(controller.initialize());

    // The failure does not stop the start-up: it becomes the error text, and loading still ends
    // with one notification that already carries that text.
    QCOMPARE(controller.error(), std::optional<QString>(text));
    QCOMPARE(listener.count(), 1);
    QCOMPARE(listener.loading, QList<bool>{false});
    QCOMPARE(listener.errors.first(), std::optional<QString>(text));
    QCOMPARE(controller.isTelevision(), false);
    QVERIFY(!controller.pairedTv());
    // A read that failed is no reason to forget the pairing.
    QVERIFY(storage->removed.isEmpty());
    QVERIFY(storage->memory.values.contains(kKey));
}

void AppControllerTest::unusableStoredPairing_data()
{
    QTest::addColumn<QString>("stored");

    QTest::newRow("a JSON array") << "[1]";
    QTest::newRow("not JSON") << "not json";
    QTest::newRow("empty text") << "";
    QTest::newRow("a JSON string") << R"("paired")";
    // A key holding the text null is not the same as an absent key: here the entry must be
    // deleted, while a start with nothing stored deletes nothing.
    QTest::newRow("JSON null") << "null";
    QTest::newRow("object without device") << R"({"token":"t"})";
    QTest::newRow("device without host") << R"({"device":{"id":"tv-1","name":"Rudod OZ","port":45873},"token":"t"})";
    QTest::newRow("token of the wrong type") << R"({"device":{"id":"tv-1","host":"127.0.0.1","port":45873},"token":5})";
    // The leading object alone would parse, so this row requires the whole text to be consumed.
    QTest::newRow("trailing garbage") << R"({"device":{"id":"a","host":"127.0.0.1"},"token":"t"} x)";
    // Readable, but the television does not answer: a port nobody listens on.
    QTest::newRow("television unreachable") << "unreachable";
}

void AppControllerTest::unusableStoredPairing()
{
    QFETCH(QString, stored);

    if (stored == QLatin1String("unreachable")) {
        QTcpServer probe;
        // Port 0 lets the system pick a free port. It must be read before close(), since a server
        // that is not listening reports 0.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const int closedPort = probe.serverPort();
        probe.close();
        stored = QString::fromStdString(samplePairing(closedPort).toJson().dump());
    }

    auto storage = std::make_shared<ScriptedStorage>();
    storage->memory.values.insert(kKey, stored);
    // An unrelated entry, which shows that the clean-up removes the pairing alone and does not
    // empty the store.
    storage->memory.values.insert(QStringLiteral("tv_identity_id_v1"), QStringLiteral("kept"));
    AppController controller(std::make_unique<PlatformBridge>(), storage);
    Listener listener(controller);

    testing::wait(controller.initialize());

    QVERIFY(!controller.pairedTv());
    // An unusable pairing is dropped silently: neither an error nor a notice tells the user.
    QCOMPARE(controller.error(), std::nullopt);
    QCOMPARE(controller.notice(), std::nullopt);
    QCOMPARE(listener.count(), 1);
    QCOMPARE(listener.loading, QList<bool>{false});
    // Comparing the whole list proves exactly one deletion, and of this key only.
    QCOMPARE(storage->removed, QStringList{kKey});
    QVERIFY(!storage->memory.values.contains(kKey));
    QCOMPARE(storage->memory.values.value(QStringLiteral("tv_identity_id_v1")), QStringLiteral("kept"));
}

void AppControllerTest::guarded_data()
{
    // Failures are tried both before and after a suspension, because after a wait the exception is
    // thrown from a coroutine resumed by the event loop rather than during its first run.
    QTest::addColumn<bool>("waits");
    QTest::addColumn<int>("failure"); // 0: succeeds; 1..3: AppError of that kind; 4: a JSON parse error
    QTest::addColumn<QString>("text");

    QTest::newRow("success") << false << 0 << QString();
    QTest::newRow("success after a wait") << true << 0 << QString();
    QTest::newRow("state failure") << false << 1 << "Bad state: no paired TV";
    QTest::newRow("format failure after a wait") << true << 2 << "FormatException: Eşleşme kodu yanlış.";
    QTest::newRow("platform failure") << true << 3 << "Connection refused";
    // The text here is a placeholder. The parser words its own message, so the test captures it at
    // run time and compares against that.
    QTest::newRow("JSON decoding failure") << false << 4 << "json";
}

void AppControllerTest::guarded()
{
    QFETCH(bool, waits);
    QFETCH(int, failure);
    QFETCH(QString, text);

    AppController controller(std::make_unique<PlatformBridge>(), std::make_shared<MemorySecureStorage>());
    testing::stateOf(controller).error = QStringLiteral("an earlier failure");
    testing::stateOf(controller).notice = QStringLiteral("an earlier notice");
    Listener listener(controller);

    // The outer optional tells whether the action ran at all, the inner one holds the error it
    // saw. The -1 below likewise cannot be mistaken for a real count.
    std::optional<std::optional<QString>> errorAtStart;
    int notificationsAtStart = -1;
    QString parseErrorText;
    // The closure is a temporary and captures locals by reference. Waiting within the same
    // expression keeps it alive until the action has finished; storing the task for later would
    // leave it dangling.
    testing::wait(controller._guarded([&]() -> QCoro::Task<> {
        errorAtStart = controller.error();
        notificationsAtStart = listener.count();
        // The co_await makes the lambda a coroutine even in rows that do not wait, so every throw
        // below ends up in the task rather than escaping from the call itself.
        if (waits)
            co_await QCoro::sleepFor(10ms);
        // Code 0 matches no case, so the action simply finishes.
        switch (failure) {
        case 1:
            throw AppError::state(QStringLiteral("no paired TV"));
        case 2:
            throw AppError::format(QStringLiteral("Eşleşme kodu yanlış."));
        case 3:
            throw AppError::platform(QStringLiteral("Connection refused"));
        case 4:
            try {
                // The input stops where a value is due, so parsing throws. The bare rethrow below
                // keeps the exception's original type, which is not AppError.
                const Json cut = Json::parse("{\"token\":");
                Q_UNUSED(cut);
            } catch (const std::exception &error) {
                parseErrorText = QString::fromUtf8(error.what());
                throw;
            }
        }
    }));

    // The earlier error is gone before the action runs, without a notification.
    QVERIFY(errorAtStart.has_value());
    QCOMPARE(*errorAtStart, std::nullopt);
    QCOMPARE(notificationsAtStart, 0);
    QCOMPARE(controller.notice(), std::optional<QString>(QStringLiteral("an earlier notice")));
    // Success notifies nobody, although the earlier error was cleared.
    if (failure == 0) {
        QCOMPARE(controller.error(), std::nullopt);
        QCOMPARE(listener.count(), 0);
        return;
    }
    if (failure == 4)
        text = parseErrorText;
    // The exception was turned into the error text instead of reaching the waiting test, and
    // listeners could read that text at the one notification.
    QCOMPARE(controller.error(), std::optional<QString>(text));
    QCOMPARE(listener.count(), 1);
    QCOMPARE(listener.errors.first(), std::optional<QString>(text));
}

void AppControllerTest::clearMessages_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("notice");
    QTest::newRow("both") << "TV aranamadı: x"
                          << "Dosya aktarımı tamamlandı.";
    // A null string means the message is left unset, which the test checks with isNull().
    QTest::newRow("error only") << "Bad state: no paired TV" << QString();
    QTest::newRow("notice only") << QString() << "Rudod OZ bağlandı.";
    QTest::newRow("none") << QString() << QString();
}

void AppControllerTest::clearMessages()
{
    QFETCH(QString, error);
    QFETCH(QString, notice);

    AppController controller(std::make_unique<PlatformBridge>(), std::make_shared<MemorySecureStorage>());
    if (!error.isNull())
        testing::stateOf(controller).error = error;
    if (!notice.isNull())
        testing::stateOf(controller).notice = notice;
    Listener listener(controller);

    controller.clearMessages();

    QCOMPARE(controller.error(), std::nullopt);
    QCOMPARE(controller.notice(), std::nullopt);
    // One notification goes out in every row, even in "none", where there was nothing to clear.
    QCOMPARE(listener.count(), 1);
}

void AppControllerTest::forgetTv()
{
    auto storage = std::make_shared<ScriptedStorage>();
    AppController controller(std::make_unique<PlatformBridge>(), storage);
    // The pairing is placed both in the controller's state and in the store, since forgetting has
    // to clear both.
    testing::stateOf(controller).pairedTv = samplePairing();
    storage->memory.values.insert(kKey, QString::fromStdString(samplePairing().toJson().dump()));
    storage->memory.values.insert(QStringLiteral("tv_identity_id_v1"), QStringLiteral("kept"));
    testing::stateOf(controller).error = QStringLiteral("e");
    testing::stateOf(controller).notice = QStringLiteral("n");
    testing::stateOf(controller).devices = {samplePairing().device};
    // This test never runs initialize(), so the loading flag that construction turns on is cleared
    // by hand.
    testing::stateOf(controller).isLoading = false;
    Listener listener(controller);
    const int socketsBefore = openSockets();

    testing::wait(controller.forgetTv());

    QVERIFY(!controller.pairedTv());
    QVERIFY(!storage->memory.values.contains(kKey));
    QCOMPARE(storage->memory.values.value(QStringLiteral("tv_identity_id_v1")), QStringLiteral("kept"));
    QCOMPARE(listener.count(), 1);
    // Messages and the last search stay; the television is not told.
    QCOMPARE(controller.error(), std::optional<QString>(QStringLiteral("e")));
    QCOMPARE(controller.notice(), std::optional<QString>(QStringLiteral("n")));
    // QCOMPARE wants both sides of the same type, hence the explicit size_t.
    QCOMPARE(controller.devices().size(), size_t(1));
    QCOMPARE(openSockets(), socketsBefore);
}

void AppControllerTest::forgetTvDeletionFailure()
{
    auto storage = std::make_shared<ScriptedStorage>();
    AppController controller(std::make_unique<PlatformBridge>(), storage);
    testing::stateOf(controller).pairedTv = samplePairing();
    // Never reset, so it makes both calls to forgetTv() below fail.
    storage->removeFailure = AppError::platform(QStringLiteral("No such interface"));
    Listener listener(controller);

    // Awaited, the failure reaches the caller (the command line prints it).
    QVERIFY_THROWS_EXCEPTION(AppError, testing::wait(controller.forgetTv()));
    // The pairing is gone from the controller's state even though its deletion from the store
    // failed.
    QVERIFY(!controller.pairedTv());

    // Started from the unlink button, nobody awaits it: the failure is shown,
    // not lost with the task.
    testing::stateOf(controller).pairedTv = samplePairing();
    controller.startAction(controller.forgetTv());
    // Nothing here awaits the action, so the check is retried while the event loop runs, until the
    // error appears or the time limit passes.
    QTRY_COMPARE(controller.error(), std::optional<QString>(QStringLiteral("No such interface")));
    QVERIFY(!controller.pairedTv());
    // The same listener has been attached since before the first call, so this is a lower bound
    // and not an exact count.
    QVERIFY(listener.count() >= 1);
}

// Provides a core application without a display, whose event loop drives the timers and tasks. The
// generated file is included next because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(AppControllerTest)
#include "tst_controller.moc"
