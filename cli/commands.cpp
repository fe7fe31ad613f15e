/*
 * Turns a command line into one action of the app's controller and an exit status. runCommandLine
 * sorts options from arguments, looks the command up in a table and checks its arguments, all
 * before the controller and its storage are created. It then passes the controller, a console and
 * the remaining arguments as a Run to the command's coroutine. Commands that talk to the paired
 * television go through restorePairing first. Failures come back in two ways: through
 * controller.error(), which the commands turn into a status, or as exceptions, which
 * runCommandLine catches. Mirroring also relies on a process-wide pipe that carries signals into
 * the event loop.
 */
#include "commands.h"

#include "console.h"
#include "discovery_cache.h"

#include "app_controller.h"
#include "controller/file_picker.h"
#include "domain/app_error.h"
#include "domain/first_signal.h"
#include "sender/mirror_sender.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

// The choice the user already made on the command line, handed to the
// controller's file and folder actions in place of a dialog.
class ArgumentPicker final : public FilePicker {
public:
    // Each constructor fills one member and leaves the other empty, so a picker made from files
    // answers pickFolder() with nullopt, and the reverse.
    explicit ArgumentPicker(QStringList files) : m_files(std::move(files)) {}
    explicit ArgumentPicker(QString folder) : m_folder(std::move(folder)) {}

    QCoro::Task<std::optional<QStringList>> pickFiles() override { co_return m_files; }
    QCoro::Task<std::optional<QString>> pickFolder() override { co_return m_folder; }

private:
    std::optional<QStringList> m_files;
    std::optional<QString> m_folder;
};

// Writes to stderr directly, because the command line is checked before a Console exists.
void printUsageError(const QString &message)
{
    // The encoded text needs a name: constData() points into it and must stay valid while fputs
    // reads.
    const QByteArray text =
        (QStringLiteral("pirve-cli: ") + message + QStringLiteral("\nTry 'pirve-cli --help' for the commands.\n"))
            .toUtf8();
    std::fputs(text.constData(), stderr);
}

// The references point into runCommandLine's frame, which waits for the command and so outlives
// it. Commands take a Run by value, which keeps args alive in their own frame across suspensions.
struct Run {
    AppController &controller;
    Console &console;
    QStringList args;
};

// Only meaningful once the action has been awaited, since the actions leave their outcome in
// error() instead of returning it.
int statusOf(const AppController &controller) { return controller.error() ? kFailed : kSuccess; }

// The stored pairing, checked with the television the way the app checks it
// at start: one it no longer accepts, or that gets no answer, is forgotten.
// Callers keep its answer in a variable first: GCC 12 miscompiles
// "if (co_await …) co_return …;" and resumes a dangling coroutine.
QCoro::Task<bool> restorePairing(Run &run)
{
    co_await run.controller.initialize();
    if (run.controller.error())
        co_return false;
    // Looked at after error(), so that a failed start is not followed by the advice to pair.
    if (!run.controller.pairedTv()) {
        run.console.err(QStringLiteral(
            "pirve-cli: not paired with a TV; run 'pirve-cli discover', then 'pirve-cli pair <tv> <code>'"));
        co_return false;
    }
    co_return true;
}

// Needs no pairing, so nothing is initialized first. A search that finds nothing still reaches
// save() and counts as success.
QCoro::Task<int> discover(Run run)
{
    co_await run.controller.findTvs();
    if (run.controller.error())
        co_return kFailed;
    // The list is saved in the order in which it is printed below. The numbers shown, counted from
    // 1, are what the user later gives to "pair", so both must keep the same order.
    DiscoveryCache::save(run.controller.devices());
    int number = 0;
    for (const TvDevice &device : run.controller.devices())
        run.console.out(QStringLiteral("%1  %2  %3:%4").arg(++number).arg(device.name, device.host).arg(device.port));
    co_return kSuccess;
}

// Chooses from the saved search and does not search again. A missing list and a choice that
// matches nothing get separate messages, as the user has to do something different in each case.
// Both arguments are present, because the table demands exactly two.
QCoro::Task<int> pair(Run run)
{
    const std::optional<std::vector<TvDevice>> devices = DiscoveryCache::load();
    if (!devices) {
        run.console.err(QStringLiteral("pirve-cli: no earlier search to choose from; run 'pirve-cli discover' first"));
        co_return kFailed;
    }
    const std::optional<TvDevice> device = DiscoveryCache::select(*devices, run.args[0]);
    if (!device) {
        run.console.err(QStringLiteral("pirve-cli: the last search found no TV '%1' (give its number, 1 to %2, or its "
                                       "address)")
                            .arg(run.args[0])
                            .arg(devices->size()));
        co_return kFailed;
    }
    co_await run.controller.connect(*device, run.args[1]);
    co_return statusOf(run.controller);
}

// Does the same check as restorePairing, but here a missing pairing is the answer asked for: it
// goes to out() without the hint to pair. The status is still kFailed, so scripts can test for a
// usable pairing.
QCoro::Task<int> status(Run run)
{
    co_await run.controller.initialize();
    if (run.controller.error())
        co_return kFailed;
    if (!run.controller.pairedTv()) {
        run.console.out(QStringLiteral("Not paired."));
        co_return kFailed;
    }
    const TvDevice &device = run.controller.pairedTv()->device;
    run.console.out(QStringLiteral("Paired with %1 at %2:%3; the TV accepts the pairing.")
                        .arg(device.name, device.host)
                        .arg(device.port));
    co_return kSuccess;
}

// Skips restorePairing, since forgetting needs no answer from the television. With nothing stored
// it prints the same message and succeeds.
QCoro::Task<int> forget(Run run)
{
    co_await run.controller.forgetTv();
    run.console.out(QStringLiteral("The pairing is forgotten."));
    co_return kSuccess;
}

QCoro::Task<int> sendFiles(Run run)
{
    const bool paired = co_await restorePairing(run);
    if (!paired)
        co_return kFailed;
    // Relative names are resolved here against the current folder: "a.txt" given in /home/u
    // becomes "/home/u/a.txt".
    QStringList files;
    for (const QString &file : run.args)
        files << QFileInfo(file).absoluteFilePath();
    // The picker has to be in place before the action starts, because the action asks it for the
    // files.
    run.controller.setFilePicker(std::make_shared<ArgumentPicker>(files));
    co_await run.controller.pickAndSendFiles();
    co_return statusOf(run.controller);
}

QCoro::Task<int> sendFolder(Run run)
{
    const bool paired = co_await restorePairing(run);
    if (!paired)
        co_return kFailed;
    // A single QString selects the folder constructor of ArgumentPicker; a QStringList would
    // select the one for files.
    run.controller.setFilePicker(std::make_shared<ArgumentPicker>(run.args[0]));
    co_await run.controller.pickAndSendFolder();
    co_return statusOf(run.controller);
}

QCoro::Task<int> text(Run run)
{
    const bool paired = co_await restorePairing(run);
    if (!paired)
        co_return kFailed;
    co_await run.controller.sendText(run.args[0]);
    co_return statusOf(run.controller);
}

QCoro::Task<int> key(Run run)
{
    // The name was checked with the rest of the command line.
    const RemoteCommand command = remoteCommandFromName(run.args[0]).value();
    const bool paired = co_await restorePairing(run);
    if (!paired)
        co_return kFailed;
    co_await run.controller.sendRemote(command);
    co_return statusOf(run.controller);
}

// SIGINT and SIGTERM end a mirroring: the handler only writes a byte into a
// pipe, which the loop reads.
int g_stopPipe[2] = {-1, -1};

// Runs in signal context, where write() is allowed but Qt calls are not. The byte's value means
// nothing; its arrival wakes the notifier in mirror().
void requestStop(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
}

// The frame count is the total, while both rates cover only the interval since `before`. Going
// from 60 to 105 frames with 750,000 more bytes in 1500 ms gives "105 frames sent (30.0 fps), 4000
// kbit/s".
QString mirrorFigures(const ScreenMirror::Stats &now, const ScreenMirror::Stats &before, qint64 ms)
{
    // At least 1 ms, so that an interval of zero does not divide by zero.
    const double seconds = qMax<qint64>(ms, 1) / 1000.0;
    return QStringLiteral("%1 frames sent (%2 fps), %3 kbit/s, %4")
        .arg(now.framesSent)
        .arg((now.framesSent - before.framesSent) / seconds, 0, 'f', 1)
        .arg(qRound64((now.bytesSent - before.bytesSent) * 8 / seconds / 1000))
        .arg(now.codec);
}

QCoro::Task<int> mirror(Run run)
{
    const bool paired = co_await restorePairing(run);
    if (!paired)
        co_return kFailed;
    // The pipe is made once per process and kept; -1 marks it as not made yet.
    if (g_stopPipe[0] < 0 && ::pipe(g_stopPipe) != 0) {
        run.console.err(QStringLiteral("pirve-cli: cannot watch for signals"));
        co_return kFailed;
    }
    QSocketNotifier stopRequested(g_stopPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    // The byte must be read, or the notifier would keep firing on a readable pipe. This connection
    // is made before those in the loop below, and Qt calls slots in connection order, so
    // `stopping` is already true when the waiting loop wakes.
    QObject::connect(&stopRequested, &QSocketNotifier::activated, &stopRequested, [&stopping] {
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(g_stopPipe[0], &byte, 1);
        stopping = true;
    });
    // Installed after the pipe exists, so the handler has somewhere to write, and before mirroring
    // starts, so Ctrl+C during a slow start is also handled instead of killing the process.
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    AppController &controller = run.controller;
    co_await controller.startMirroring();
    const ScreenMirror *sender = controller.screenMirror();
    // A stop requested while starting is not a failure: it skips the message and the loop and goes
    // on to stopMirroring(). In that case `sender` may be null, which is why it is tested again
    // below.
    if (!stopping && (!controller.isMirroring() || !sender))
        co_return kFailed;
    if (!stopping)
        run.console.out(
            QStringLiteral("Mirroring %1 to %2 with %3; Ctrl+C stops.")
                .arg(qEnvironmentVariable("DISPLAY"), controller.pairedTv()->device.name, sender->stats().codec));

    // The starting point for the first line of figures; each later line is measured from the one
    // before.
    ScreenMirror::Stats before = sender ? sender->stats() : ScreenMirror::Stats{};
    QElapsedTimer since;
    since.start();
    // Each round waits for a stop, a change in the controller or the end of the current second,
    // whichever comes first.
    while (!stopping && controller.isMirroring()) {
        // The deadline counts from the last printed line, so changes do not postpone the figures:
        // a wake after 300 ms leaves 700 ms to wait. Once a second has passed the wait is zero,
        // not negative.
        FirstSignal next(
            [&controller, &stopRequested](QObject *context, const FirstSignal::Wake &wake) {
                QObject::connect(&stopRequested, &QSocketNotifier::activated, context, wake);
                QObject::connect(&controller, &AppController::changed, context, wake);
            },
            FirstSignal::Clock::now() + std::chrono::milliseconds(qMax<qint64>(0, 1000 - since.elapsed())));
        co_await std::move(next);
        // A wake before the second is over prints nothing; going back to the loop condition also
        // handles a stop or an ended mirroring.
        if (stopping || !controller.isMirroring() || since.elapsed() < 1000)
            continue;
        // Asked for again instead of reusing `sender`, because the controller may have dropped or
        // replaced it during the wait.
        if (const ScreenMirror *running = controller.screenMirror()) {
            const ScreenMirror::Stats now = running->stats();
            // restart() returns the elapsed time and begins the next interval in one step, so no
            // time is lost between two lines.
            run.console.out(mirrorFigures(now, before, since.restart()));
            before = now;
        }
    }
    if (!stopping)
        co_return kFailed; // it ended by itself; the console printed why
    co_await controller.stopMirroring();
    run.console.out(QStringLiteral("Mirroring stopped."));
    // Interrupted on purpose: a television that could not be told has been
    // reported, and the sender has stopped either way.
    co_return kSuccess;
}

// The counts leave out the command name itself. `arguments` begins with a space where it is not
// empty, because the usage message appends it directly to the name.
struct Command {
    int minArgs;
    int maxArgs; // -1: any number
    const char *arguments;
    std::function<QCoro::Task<int>(Run)> run;
};

// Built on the first call and constant afterwards, so references into it stay valid while a
// command runs.
const std::map<QString, Command> &commands()
{
    static const std::map<QString, Command> table{
        {QStringLiteral("discover"), {0, 0, "", discover}},
        {QStringLiteral("pair"), {2, 2, " <tv> <code>", pair}},
        {QStringLiteral("status"), {0, 0, "", status}},
        {QStringLiteral("forget"), {0, 0, "", forget}},
        {QStringLiteral("send"), {1, -1, " <file>...", sendFiles}},
        {QStringLiteral("send-folder"), {1, 1, " <folder>", sendFolder}},
        {QStringLiteral("text"), {1, 1, " <value>", text}},
        {QStringLiteral("key"), {1, 1, " <command>", key}},
        {QStringLiteral("mirror"), {0, 0, "", mirror}},
    };
    return table;
}

// Serves both the help and the message for an unknown key, so the two list the same names.
QString keyNames()
{
    QStringList names;
    for (RemoteCommand command : kAllRemoteCommands)
        names << remoteCommandName(command);
    return names.join(QStringLiteral(", "));
}

} // namespace

// The key names replace %1, the only place marker. Another percent sign followed by a digit in
// this text would be taken for a marker too.
QString usageText()
{
    return QStringLiteral("Usage: pirve-cli <command> [arguments]\n"
                          "\n"
                          "Sends files, folders, texts and remote-control keys to a TV that runs Pirve\n"
                          "on the same local network. The pairing is the one the desktop app keeps:\n"
                          "pairing here pairs the app as well, and the other way round.\n"
                          "\n"
                          "Commands:\n"
                          "  discover           Search the local network for TVs (about 2 seconds) and\n"
                          "                     list them, numbered. The list is kept for 'pair'.\n"
                          "  pair <tv> <code>   Pair with a TV of the last search, given by its number in\n"
                          "                     that list or by its address, with the six-digit code the\n"
                          "                     TV shows. Replaces any earlier pairing.\n"
                          "  status             Check the stored pairing with the TV. A pairing the TV no\n"
                          "                     longer accepts, or that gets no answer within 6 seconds, is\n"
                          "                     forgotten, as the app does at start. Exits 1 when there is\n"
                          "                     no usable pairing.\n"
                          "  forget             Forget the stored pairing. The TV is not told.\n"
                          "  send <file>...     Send files, one after the other. A transfer that was cut\n"
                          "                     off resumes where it stopped; a file the TV already holds\n"
                          "                     in full is not sent again. Stops at the first failure.\n"
                          "  send-folder <folder>\n"
                          "                     Send every file below a folder; the TV rebuilds its\n"
                          "                     subfolders under \"Received\". Links are not followed.\n"
                          "  text <value>       Send a text or a link (quote it when it has spaces).\n"
                          "  key <command>      Press one remote-control key on the TV: %1.\n"
                          "  mirror             Show the screen of $DISPLAY on the TV until interrupted\n"
                          "                     (Ctrl+C or SIGTERM tells the TV to stop, then exits 0).\n"
                          "                     Prints the frames sent and the bitrate once a second.\n"
                          "\n"
                          "The commands that talk to the paired TV first check the pairing as 'status'\n"
                          "does.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help         Show this help.\n"
                          "  --                 Take everything after it as arguments, not options.\n"
                          "\n"
                          "Messages are printed as they change: progress and results on standard output,\n"
                          "errors on standard error. On a terminal each file shows a progress bar (bytes,\n"
                          "rate, time left); otherwise progress comes as plain lines about once a second.\n"
                          "\n"
                          "Exit status: 0 on success, 1 when the action ended with an error (or there is\n"
                          "no pairing), 2 for a wrong command line.\n")
        .arg(keyNames());
}

// Expects the arguments without the program name, since the first one that is not an option is
// taken as the command.
QCoro::Task<int> runCommandLine(QStringList arguments)
{
    // Options are only looked for before "--".
    QStringList args;
    bool optionsEnded = false;
    for (const QString &argument : arguments) {
        // Only the first "--" is dropped; a second one is an ordinary argument.
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == QLatin1String("-h") || argument == QLatin1String("--help"))) {
            // Arguments are read from left to right and the first decisive one wins: "send -h"
            // shows the help, but an unknown option before -h is an error.
            std::fputs(usageText().toUtf8().constData(), stdout);
            co_return kSuccess;
        } else if (!optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            printUsageError(QStringLiteral("unknown option '%1'").arg(argument));
            co_return kUsage;
        } else {
            // A lone "-" also ends up here, as does everything after "--": "text -- -5" sends
            // "-5".
            args << argument;
        }
    }
    if (args.isEmpty()) {
        printUsageError(QStringLiteral("no command given"));
        co_return kUsage;
    }
    // Handled before the lookup, so "help" needs no table entry; whatever follows it is ignored.
    if (args[0] == QLatin1String("help")) {
        std::fputs(usageText().toUtf8().constData(), stdout);
        co_return kSuccess;
    }
    const auto found = commands().find(args[0]);
    if (found == commands().end()) {
        printUsageError(QStringLiteral("unknown command '%1'").arg(args[0]));
        co_return kUsage;
    }
    const Command &command = found->second;
    const QStringList rest = args.mid(1);
    // With limits 1 and -1, "send" takes three files but not none; "pair" with one argument fails
    // because 1 is below 2.
    if (rest.size() < command.minArgs || (command.maxArgs >= 0 && rest.size() > command.maxArgs)) {
        printUsageError(QStringLiteral("usage: pirve-cli %1%2").arg(args[0], QLatin1String(command.arguments)));
        co_return kUsage;
    }
    // rest[1] exists, because the count check above has already required two arguments. That check
    // must stay first.
    if (args[0] == QLatin1String("pair") && rest[1].size() != 6) {
        printUsageError(QStringLiteral("the pairing code has six digits, as the TV shows it"));
        co_return kUsage;
    }
    // This lets key() call value() on the same lookup without it throwing.
    if (args[0] == QLatin1String("key") && !remoteCommandFromName(rest[0])) {
        printUsageError(QStringLiteral("unknown key '%1'; the keys are %2").arg(rest[0], keyNames()));
        co_return kUsage;
    }

    // Declared before the console, which refers to it, and therefore destroyed after it.
    AppController controller(std::make_unique<PlatformBridge>(), SecureStorage::createDefault());
    // Has to be set before the command runs, as "mirror" starts mirroring through this controller.
    controller.setScreenMirrorFactory(gstScreenMirrorFactory());
    Console console(controller);
    // Named, not a temporary inside "co_return co_await": GCC 12 destroys
    // such a temporary twice.
    Run run{controller, console, rest};
    try {
        const int status = co_await command.run(run);
        co_return status;
    } catch (...) {
        // A failure the action lets through (a folder that cannot be read,
        // the storage) is shown here; the app would only log it.
        console.err(QStringLiteral("pirve-cli: ") + errorText(std::current_exception()));
        co_return kFailed;
    }
}
