// The platform bridge: the desktop's fixed answers that never touch the
// channel, and the television build's remote keys on a real uinput keyboard.

#include "domain/app_error.h"
#include "domain/models.h"
#include "receiver/television_bridge.h"
#include "support/task_wait.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs PlatformBridge and TelevisionPlatformBridge through the same calls and compares both the
// answers and the number of calls counted on the channel. Each test builds its own bridge, so no
// state passes from one to the next. The key test goes furthest: it makes uinput usable, lets the
// bridge create its keyboard, opens that keyboard's node as a second reader and compares the raw
// events with the command just executed. Where uinput cannot be had, it checks that commands are
// refused and then skips.
const QStringList kTenNames = {"up",   "down", "left",     "right",      "select",
                               "back", "home", "volumeUp", "volumeDown", "playPause"};

// Makes /dev/uinput usable if the kernel can offer it at all; else says why not.
QString prepareUinput()
{
    // The exit code of modprobe is not looked at: the second look for the node decides whether
    // loading helped.
    if (::access("/dev/uinput", F_OK) != 0 && !QStandardPaths::findExecutable(QStringLiteral("modprobe")).isEmpty())
        QProcess::execute(QStringLiteral("modprobe"), {QStringLiteral("uinput")});
    if (::access("/dev/uinput", F_OK) != 0) {
        // No device node (no udev in a container): make it from what sysfs says.
        QFile dev(QStringLiteral("/sys/class/misc/uinput/dev"));
        if (!dev.open(QIODevice::ReadOnly))
            return QStringLiteral("this kernel offers no uinput (no /sys/class/misc/uinput; "
                                  "CONFIG_INPUT_UINPUT missing or module not loadable)");
        // The file holds major and minor as text: "10:223\n" is trimmed and split into "10" and
        // "223", which makedev joins into one device number.
        const QList<QByteArray> numbers = dev.readAll().trimmed().split(':');
        if (numbers.size() != 2
            || ::mknod("/dev/uinput", S_IFCHR | 0600, makedev(numbers[0].toUInt(), numbers[1].toUInt())) != 0)
            return QStringLiteral("cannot create /dev/uinput: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // A node that exists may still be closed to this user, so it is opened once as a trial and
    // closed again at once.
    const int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open /dev/uinput: %1 (needs root or the uinput group)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    // An empty string means usable; a non-empty one is the reason that televisionPressesKeys
    // prints when it skips.
    return {};
}

// Keeps a row name on one line of the test output: a real line break is shown as a backslash and
// an n.
QString label(const char *text) { return QString::fromLatin1(text).replace(QLatin1Char('\n'), QLatin1String("\\n")); }

// An input_event without its timestamp, so that the defaulted comparison can match a received
// event against an expected one.
struct KeyEvent {
    int type;
    int code;
    int value;
    bool operator==(const KeyEvent &) const = default;
};

// Reads what the virtual keyboard reports, until `count` events came or a
// second passed without any.
QList<KeyEvent> readEvents(libevdev *reader, int count)
{
    QList<KeyEvent> events;
    pollfd poller{libevdev_get_fd(reader), POLLIN, 0};
    // The second starts anew with each poll. The inner loop takes whatever is queued, so more than
    // `count` events can come back; the caller's comparison then fails on the surplus.
    while (events.size() < count && ::poll(&poller, 1, 1000) > 0) {
        input_event event{};
        // Ends when nothing is left to read, which relies on the descriptor being non-blocking;
        // libevdev may hold events that poll no longer reports, hence the full drain.
        while (libevdev_next_event(reader, LIBEVDEV_READ_FLAG_NORMAL, &event) == LIBEVDEV_READ_STATUS_SUCCESS)
            events.append({event.type, event.code, event.value});
    }
    return events;
}

} // namespace

class BridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void desktopIsNoTelevision();
    void desktopCarriesOutNoCommand_data();
    void desktopCarriesOutNoCommand();
    void desktopHasNoAccessibilityHandler();

    void televisionAnswers();
    void televisionKeyCodes_data();
    void televisionKeyCodes();
    void televisionRefusesOtherNames_data();
    void televisionRefusesOtherNames();
    void televisionPressesKeys();
};

// ---- desktop ---------------------------------------------------------------------

void BridgeTest::desktopIsNoTelevision()
{
    PlatformBridge bridge;
    QCOMPARE(bridge.channel().name(), QStringLiteral("com.vantiko.pirve/platform"));
    QCOMPARE(testing::wait(bridge.isTelevision()), false);
    // Zero calls shows that the answer came from the bridge itself and not from a round trip over
    // the channel.
    QCOMPARE(bridge.channel().callsSent(), 0);
}

void BridgeTest::desktopCarriesOutNoCommand_data()
{
    QTest::addColumn<QString>("command");
    for (const QString &name : kTenNames)
        QTest::newRow(qPrintable(name)) << name;
    // Near misses of real names (case, a trailing space) and hostile-looking text. The desktop
    // refuses the ten real names too, so these rows share one expected answer.
    for (const char *other : {"", "power", "Up", "up ", "volumeup", "../../dev/uinput", "select\nback"})
        QTest::addRow("other: \"%s\"", qPrintable(label(other))) << QString::fromLatin1(other);
}

void BridgeTest::desktopCarriesOutNoCommand()
{
    QFETCH(QString, command);
    PlatformBridge bridge;
    QCOMPARE(testing::wait(bridge.executeRemoteCommand(command)), false);
    QCOMPARE(bridge.channel().callsSent(), 0);
}

void BridgeTest::desktopHasNoAccessibilityHandler()
{
    PlatformBridge bridge;
    try {
        // The failure arrives as an exception out of the wait; a normal return runs into the QFAIL
        // below.
        testing::wait(bridge.openAccessibilitySettings());
        QFAIL("opening the accessibility settings succeeded without a native side");
    } catch (const AppError &error) {
        QCOMPARE(error.kind(), AppError::Kind::Platform);
        QCOMPARE(error.text(), QStringLiteral("MissingPluginException(No implementation found for method "
                                              "openAccessibilitySettings on channel com.vantiko.pirve/platform)"));
    }
    // The call itself did go out, unanswered.
    QCOMPARE(bridge.channel().callsSent(), 1);
}

// ---- television ----------------------------------------------------------------------

void BridgeTest::televisionAnswers()
{
    TelevisionPlatformBridge bridge;
    QCOMPARE(testing::wait(bridge.isTelevision()), true);
    // Its native side answers the accessibility call (with or without uinput).
    testing::wait(bridge.openAccessibilitySettings());
    // Just the accessibility call was counted, so isTelevision was answered without the channel
    // here too.
    QCOMPARE(bridge.channel().callsSent(), 1);
}

void BridgeTest::televisionKeyCodes_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("code");

    // Matched to kTenNames by position, so both lists must keep the same order: index 4 pairs
    // "select" with KEY_ENTER, index 5 pairs "back" with KEY_ESC.
    const int codes[] = {KEY_UP,  KEY_DOWN,     KEY_LEFT,     KEY_RIGHT,      KEY_ENTER,
                         KEY_ESC, KEY_HOMEPAGE, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_PLAYPAUSE};
    for (int i = 0; i < kTenNames.size(); ++i)
        QTest::newRow(qPrintable(kTenNames[i])) << kTenNames[i] << codes[i];
    // Unknown names map to -1. "enter" is among them because the command for that key is called
    // "select".
    for (const char *other : {"", "power", "Up", "VOLUMEUP", "up ", "enter"})
        QTest::addRow("other: \"%s\"", other) << QString::fromLatin1(other) << -1;
}

void BridgeTest::televisionKeyCodes()
{
    QFETCH(QString, command);
    QFETCH(int, code);
    QCOMPARE(TelevisionPlatformBridge::keyCodeFor(command), code);
}

void BridgeTest::televisionRefusesOtherNames_data()
{
    QTest::addColumn<QString>("command");
    for (const char *other : {"", "power", "Up", "playpause", " home", "select\n"})
        QTest::addRow("\"%s\"", qPrintable(label(other))) << QString::fromLatin1(other);
}

void BridgeTest::televisionRefusesOtherNames()
{
    QFETCH(QString, command);
    TelevisionPlatformBridge bridge;
    const QString node = bridge.keyboardDeviceNode();
    QCOMPARE(testing::wait(bridge.executeRemoteCommand(command)), false);
    // The node is compared with its earlier value, not required to exist, so the check holds with
    // or without uinput: a refused name must not create or replace a keyboard.
    QCOMPARE(bridge.keyboardDeviceNode(), node);
}

void BridgeTest::televisionPressesKeys()
{
    // Has to come before the bridge is built, since the keyboard is expected right after
    // construction.
    const QString missing = prepareUinput();
    if (!missing.isEmpty()) {
        // Without uinput a known command must not be reported as carried out.
        TelevisionPlatformBridge bridge;
        for (const QString &command : kTenNames)
            QCOMPARE(testing::wait(bridge.executeRemoteCommand(command)), false);
        QSKIP(qPrintable(QStringLiteral("key presses not checked: ") + missing));
    }

    // The keyboard exists before the first command, so that readers have
    // found it by the time keys arrive.
    TelevisionPlatformBridge bridge;
    const QString node = bridge.keyboardDeviceNode();
    QVERIFY2(!node.isEmpty(), "no virtual keyboard after construction");

    // O_NONBLOCK is what lets the draining loop in readEvents come to an end.
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY2(fd >= 0, qPrintable(node + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))));
    libevdev *reader = nullptr;
    QCOMPARE(libevdev_new_from_fd(fd, &reader), 0);
    // The checks below return from the function when they fail, so the guard does the release.
    // libevdev_free leaves the descriptor open, hence the separate close.
    auto release = qScopeGuard([&] {
        libevdev_free(reader);
        ::close(fd);
    });
    QCOMPARE(QString::fromLatin1(libevdev_get_name(reader)), QStringLiteral("Pirve remote"));
    // Held by this test alone, so that no desktop session acts on the keys.
    QCOMPARE(libevdev_grab(reader, LIBEVDEV_GRAB), 0);

    // One keyboard for all ten keys: each command is one press and one release.
    for (const QString &command : kTenNames) {
        const int code = TelevisionPlatformBridge::keyCodeFor(command);
        // The kernel drops events for codes a device did not declare, so a missing declaration is
        // caught here by name.
        QVERIFY2(libevdev_has_event_code(reader, EV_KEY, code), qPrintable(command));
        QCOMPARE(testing::wait(bridge.executeRemoteCommand(command)), true);
        // Value 1 is the press and 0 the release, each closed by its own SYN_REPORT: four events
        // for one command.
        const QList<KeyEvent> expected = {
            {EV_KEY, code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, code, 0}, {EV_SYN, SYN_REPORT, 0}};
        const QList<KeyEvent> events = readEvents(reader, expected.size());
        QVERIFY2(events == expected, qPrintable(command));
    }
    // An unchanged node after ten commands shows that the keyboard was not created again in
    // between.
    QCOMPARE(bridge.keyboardDeviceNode(), node);
}

QTEST_GUILESS_MAIN(BridgeTest)
#include "tst_bridge.moc"
