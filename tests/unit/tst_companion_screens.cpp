// The companion's screens driven the way a user drives them (mouse clicks and
// key presses on the real widgets inside the real root), against a receiver
// running in this process over real TLS on loopback: search, the pairing
// dialog, the home screen's grid and pages, unlinking, files and folders
// through the platform's file dialogs, texts and the remote's keys.
//
// The process moves into a network namespace of its own first: a pairing
// answer names the fixed API port, so the receiver must have it.
//
// With PIRVE_SCREENSHOT_DIR set, the screens are saved there as they are
// reached (companion_*.png).
// Over 600 lines: each screen is driven through the one real root window and
// receiver this binary starts; the screens lead into each other.

#include "app.h"
#include "app_controller.h"
#include "controller/pairing_session.h"
#include "controller/transfer_queue.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/tls_identity.h"
#include "services/local_network/discovery.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_spy.h"
#include "support/controller_test_hook.h"
#include "support/network_namespace.h"
#include "support/support_files.h"
#include "support/task_wait.h"
#include "support/tv_server.h"
#include "ui/components/action_card.h"
#include "ui/components/device_tile.h"
#include "ui/components/feature_scaffold.h"
#include "ui/components/message_area.h"
#include "ui/components/progress_spinner.h"
#include "ui/components/text_label.h"
#include "ui/components/transfer_panel.h"
#include "ui/components/transient_notice.h"
#include "ui/dialog_file_picker.h"
#include "ui/screens/connect_screen.h"
#include "ui/screens/home_screen.h"
#include "ui/screens/remote_screen.h"
#include "ui/screens/send_screen.h"
#include "ui/screens/text_send_screen.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <map>
#include <utility>

namespace {

// How a row of the pairing table ends the dialog. Accept and cancel click the buttons with those
// object names, enter and escape press a key on the focused widget, outside clicks the dialog near
// its corner. The expected result is a separate column because the same way out can end
// differently: enter pairs with the full code and does nothing with five digits.
enum class Close { accept, enter, cancel, escape, outside };
// What must be true after the dialog has closed. Nothing means no loading phase, no message and no
// receiver event; refused means an attempt ran and came back to the connect screen with an error;
// paired means the home screen is up and the receiver reported it.
enum class Outcome { nothing, refused, paired };

// A screen sender that sends nothing: the card's part is to start and stop it.
class QuietMirror final : public ScreenMirror {
public:
    // The counter belongs to the test and is held by reference, so it can still be read after the
    // controller has dropped the mirror. It has to outlive this object, because the destructor may
    // write to it.
    explicit QuietMirror(int &running) : m_running(running) {}
    // A mirror destroyed while running still gives its count back. If stop() ran before, this
    // second call changes nothing.
    ~QuietMirror() override { stop(); }
    // Runs to its end without awaiting, and the offer callback is left unused, so no offer goes
    // out from here. A start shows as the counter going up by one.
    QCoro::Task<> start(PostOffer) override
    {
        m_started = true;
        ++m_running;
        co_return;
    }
    void stop() override
    {
        // Reads and clears the flag in one step, which makes stop() repeatable: after one start
        // the count goes 1, then 0 on the first stop, and stays 0 when the destructor stops again
        // instead of falling to -1.
        if (std::exchange(m_started, false))
            --m_running;
    }
    Stats stats() const override { return {}; }

private:
    int &m_running;
    bool m_started = false;
};

// Stands for the receiver's current code in the tables.
const QString kRightCode = QStringLiteral("<code>");

// Clicks the centre of a widget once it has become visible. A failed check here leaves this helper
// but not the calling test: the failure is recorded and the caller goes on with its next line.
void click(QWidget *widget)
{
    // Has to come before the wait, whose condition and failure message both dereference the
    // widget.
    QVERIFY(widget);
    // Widgets added to a shown page appear at the next turn of the loop.
    QTRY_VERIFY2(widget->isVisible(), qPrintable(widget->objectName()));
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// The controller's state at each notification.
using Seen = testing::ControllerSpy;

using testing::filesBelow;
using testing::writeFile;

// Key presses for each character, as a keyboard with that character would
// send them (QTest's own helper knows only ASCII).
void typeText(QWidget *widget, const QString &text)
{
    // Goes through UTF-16 units, so a character outside the basic plane would arrive as two key
    // events. The texts used here, Turkish letters and a no-break space included, take one unit
    // each.
    for (QChar ch : text) {
        // Printable ASCII, 0x20 to 0x7e, goes through QTest's char overload. A letter such as ö
        // (0xf6) takes the other branch, where the key code is unknown and the character travels
        // as the event's text, which is what a text field inserts.
        if (ch.unicode() >= 0x20 && ch.unicode() < 0x7f)
            QTest::keyClick(widget, char(ch.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

// Answers the file picker with the paths a test sets, once: GCC 12 moves a
// member named in a co_return, so the answer is given away.
class ScriptedPicker final : public FilePicker {
public:
    // The exchange leaves nullopt behind, so a second pick without new paths answers nullopt. A
    // test that sends twice has to fill the list again before the second pick.
    QCoro::Task<std::optional<QStringList>> pickFiles() override { co_return std::exchange(files, std::nullopt); }
    QCoro::Task<std::optional<QString>> pickFolder() override { co_return std::nullopt; }
    // Holds the answer for the next pickFiles(); nullopt when nothing has been set or the paths
    // were already handed out.
    std::optional<QStringList> files;
};

// Gives a loopback port that refuses connections, for tests that need a television that is not
// there. A refused connection fails quickly, where an unanswered address would have to run into a
// timeout.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port. The number has to be read while the server still
    // listens; the destructor closes it after the return value has been taken.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nothing listens once it is closed
}

} // namespace

// One receiver serves the whole run, while init() and cleanup() give each test row a new
// controller, storage and root window. What a row leaves on the receiver's side, its events and
// received files, therefore has to be cleared explicitly. Members are declared so that the root is
// destroyed before the controller it points to, and the controller before the receiver.
class CompanionScreensTest : public QObject {
    Q_OBJECT

public:
    // Just records whether the namespace was entered. That happens in main(), too early for a test
    // result, so initTestCase() turns a failure into a skip.
    explicit CompanionScreensTest(bool ownNetwork) : m_ownNetwork(ownNetwork) {}

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void searchListsReceiver();
    void pairingDialog_data();
    void pairingDialog();
    void pairingByAddress_data();
    void pairingByAddress();
    void tilesOfSameNamedTelevisions();
    void homeGridFollowsWindowWidth();
    void mirrorCardStartsAndStops();
    void cardsOpenPagesThatStayPut_data();
    void cardsOpenPagesThatStayPut();
    void unlinkKeepsLastSearch();
    void sendPageThroughFileDialogs_data();
    void sendPageThroughFileDialogs();
    void textPage_data();
    void textPage();
    void textNoticeOnlyWhenOpenAndSent();
    void remoteKeys_data();
    void remoteKeys();
    void remoteHoldBackAndFailure();
    void remoteKeyboard_data();
    void remoteKeyboard();
    void focusRingForKeyboardOnly();
    void longNamesAndDoubleClick();
    void transferProgressAndCancel();
    void transferFigures_data();
    void transferFigures();

private:
    // The receiver as a device entry: loopback, the fixed API port and the fingerprint of the
    // certificate it really presents. Tests copy it and change one field, such as the port or the
    // name, to make a silent or long-named television.
    TvDevice device() const
    {
        return TvDevice{QString(), LocalTvServer::kDeviceName,           QStringLiteral("127.0.0.1"), kApiPort,
                        QString(), m_server->tlsIdentity().fingerprint()};
    }
    // Null when another screen is the base page, so the tests also use it to ask which screen is
    // up. A pointer kept from before a pairing attempt should not be used after it; ask again.
    ConnectScreen *connectScreen() const { return qobject_cast<ConnectScreen *>(m_root->basePage()); }
    HomeScreen *homeScreen() const { return qobject_cast<HomeScreen *>(m_root->basePage()); }
    PairCodeDialog *openDialog() const;
    // Paired through the controller, on the home screen.
    void pair();
    // Taps the home screen's card titled `title` and returns the page it pushed.
    QWidget *openCard(const QString &title);
    void back();
    QList<ReceiverEvent> eventsOf(ReceiverEventType type) const;
    void shot(const QString &name);

    // False makes initTestCase() skip the run, because the receiver could then not count on having
    // the fixed ports.
    bool m_ownNetwork;
    // Serves as the home directory of this process, so received files land in Documents/Received
    // below it. The directory is removed with the fixture.
    QTemporaryDir m_home;
    std::shared_ptr<MemorySecureStorage> m_tvStorage;
    std::unique_ptr<LocalTvServer> m_server;
    // Receiver events in order of arrival, gathered by the connection made in initTestCase() and
    // emptied before each row.
    QList<ReceiverEvent> m_events;
    // The companion's own storage, kept by the fixture as well as the controller so that tests can
    // look at what a pairing wrote. It is new for each row, so no pairing carries over.
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::unique_ptr<AppController> m_controller;
    std::unique_ptr<TvCompanionApp> m_root;
};

void CompanionScreensTest::initTestCase()
{
    // A skip in initTestCase() makes Qt Test leave out the test functions too, so the rest of the
    // class may rely on the receiver running.
    if (!m_ownNetwork)
        QSKIP("needs a network namespace of its own (root, or unprivileged user namespaces)");
    QVERIFY(m_home.isValid());
    // The home and XDG paths are redirected before the receiver or a controller is built, since
    // paths worked out from the environment earlier would point into the real home directory. The
    // later checks look for received files below m_home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
    QVERIFY2(loadAppFonts(), "Roboto and the Material icon font must be installed (scripts/deps)");

    // One receiver for the run, on the fixed ports of this namespace.
    m_tvStorage = std::make_shared<MemorySecureStorage>();
    m_server = testing::plainTvServer(m_tvStorage);
    testing::wait(m_server->start());
    // This connection lasts for the whole run, because the receiver is not rebuilt between tests.
    // It adds to m_events, which init() clears.
    connect(m_server.get(), &LocalTvServer::events, this, [this](const ReceiverEvent &event) { m_events << event; });
}

void CompanionScreensTest::init()
{
    // The receiver outlives the rows, so without this a row would count events of the one before;
    // many checks compare exact counts.
    m_events.clear();
    m_storage = std::make_shared<MemorySecureStorage>();
    m_controller = std::make_unique<AppController>(std::make_unique<PlatformBridge>(), m_storage);
    // Points the search at loopback and at the port this receiver answers on, so it finds exactly
    // the one television the tests expect.
    m_controller->discovery()->target = QHostAddress::LocalHost;
    m_controller->discovery()->targetPort = m_server->discoveryPort();
    m_root = std::make_unique<TvCompanionApp>(m_controller.get(), BuildKind::Desktop);
    // Set after the root exists because the picker takes it as its parent. The send page test
    // relies on this when it looks for the QFileDialog among the root's children.
    m_controller->setFilePicker(std::make_shared<DialogFilePicker>(m_root.get()));
    // A width of 1280 is above the 900 edge where the home grid changes form, so tests that do not
    // resize see the wide layout.
    m_root->resize(1280, 720);
    m_root->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_root.get()));
    // Start-up without a stored pairing ends on the connect screen.
    testing::stateOf(*m_controller).isLoading = false;
    // Changing the state through the test hook tells nobody; notify() is what makes the screens
    // follow. The same pair of steps recurs wherever a test plants devices or a notice.
    m_controller->notify();
    QTRY_VERIFY(connectScreen());
}

void CompanionScreensTest::cleanup()
{
    // The root holds a plain pointer to the controller, so it has to go first.
    m_root.reset();
    m_controller.reset();
    // Clears what this row sent. The send page test compares the complete folder contents, and a
    // leftover partial file could be taken up again by a later transfer.
    QDir(m_home.filePath(QStringLiteral("Documents/Received"))).removeRecursively();
}

PairCodeDialog *CompanionScreensTest::openDialog() const
{
    // A closed dialog can remain a child of the root until it is deleted, so visibility decides
    // and not mere existence. The first visible one is returned; a test that needs to know how
    // many are open counts them itself.
    for (PairCodeDialog *dialog : m_root->findChildren<PairCodeDialog *>()) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Skips the screens and pairs through the controller with the code currently shown. The success
// notice stays in the state afterwards, so a test about messages has to clear or overwrite it, or
// expect to see it.
void CompanionScreensTest::pair()
{
    testing::wait(m_controller->connect(device(), m_server->pairCode()));
    // Shows the controller's own error when pairing failed, which says more than the missing
    // television. A failed check returns to the test, which then continues unpaired.
    QVERIFY2(m_controller->pairedTv(), qPrintable(m_controller->error().value_or(QString())));
    // The controller may be paired before the window has changed its base page, so the screen is
    // waited for.
    QTRY_VERIFY(homeScreen());
}

// Needs the home screen as base page with nothing pushed on it. QVERIFY returns without a value
// and does not fit a function with a result, so a missing card or a click that did not push
// exactly one page comes back as nullptr, which callers check.
QWidget *CompanionScreensTest::openCard(const QString &title)
{
    ActionCard *card = nullptr;
    for (ActionCard *candidate : homeScreen()->findChildren<ActionCard *>()) {
        if (candidate->title() == title)
            card = candidate;
    }
    if (!card)
        return nullptr;
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    // Checked without waiting: the page has to be pushed by the time the click returns.
    if (m_root->pushedPages() != 1)
        return nullptr;
    return m_root->currentWidget();
}

// Leaves the pushed page by its own back button, as a user would. The page is off the stack right
// after the click, but its object may live until a later turn of the event loop, so tests that
// care about its deletion wait for it.
void CompanionScreensTest::back()
{
    auto back = m_root->currentWidget()->findChild<QToolButton *>(QStringLiteral("back"));
    QVERIFY(back);
    click(back);
    QCOMPARE(m_root->pushedPages(), 0);
}

// Returns a copy of the matching events in arrival order. The waiting macros call this again on
// each try, which is how they notice events that come in meanwhile; a list stored in a variable
// does not grow.
QList<ReceiverEvent> CompanionScreensTest::eventsOf(ReceiverEventType type) const
{
    QList<ReceiverEvent> found;
    for (const ReceiverEvent &event : m_events) {
        if (event.type == type)
            found << event;
    }
    return found;
}

void CompanionScreensTest::shot(const QString &name)
{
    // Without the variable the helper returns before the wait and the grab, so ordinary runs lose
    // no time. With it, the name "connect" becomes companion_connect.png in that directory.
    const QString dir = qEnvironmentVariable("PIRVE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QTest::qWait(50); // let the layout settle
    m_root->grab().save(dir + QStringLiteral("/companion_") + name + QStringLiteral(".png"));
}

// ---- connect screen ---------------------------------------------------------------

void CompanionScreensTest::searchListsReceiver()
{
    ConnectScreen *screen = connectScreen();
    SearchButton *search = screen->searchButton();
    // Created after the start-up notifications, so its lists begin empty and hold just what this
    // test causes.
    Seen seen(*m_controller);

    // First display: nothing listed, search enabled, no search of its own.
    QTest::qWait(100);
    QVERIFY(screen->tiles().isEmpty());
    QVERIFY(search->isEnabled());
    QCOMPARE(search->text(), QStringLiteral("Yakındaki TV’leri bul"));
    QVERIFY(seen.searching.isEmpty());
    shot(QStringLiteral("connect"));

    // The press turns the button into its searching form at once; a second
    // press meanwhile starts nothing.
    click(search);
    // Not waited for: if the button stayed enabled until a later turn of the loop, a quick second
    // press could start another search.
    QVERIFY(!search->isEnabled());
    QCOMPARE(search->text(), QStringLiteral("TV aranıyor…"));
    QVERIFY(search->findChild<ProgressSpinner *>()->isVisible());
    QTest::mouseClick(search, Qt::LeftButton, {}, search->rect().center());
    shot(QStringLiteral("connect_searching"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isSearching(), 10000);
    // The exact list proves that the press on the disabled button was ignored; a second search
    // would have added another true and false.
    QCOMPARE(seen.searching, (QList<bool>{true, false}));

    QVERIFY(search->isEnabled());
    QCOMPARE(search->text(), QStringLiteral("Yakındaki TV’leri bul"));
    QVERIFY(!search->findChild<ProgressSpinner *>()->isVisible());
    QTRY_COMPARE(screen->tiles().size(), 1);
    DeviceTile *tile = screen->tiles().front();
    QCOMPARE(tile->device().name, LocalTvServer::kDeviceName);
    QCOMPARE(tile->device().tlsFingerprint, m_server->tlsIdentity().fingerprint());
    // The column is at most 720 wide and centred in the window.
    const QRect onWindow(tile->mapTo(m_root.get(), QPoint(0, 0)), tile->size());
    QVERIFY2(onWindow.width() <= 720, qPrintable(QString::number(onWindow.width())));
    // One pixel of slack for whole-number centres: a 720 wide tile at x 280 in a 1280 wide window
    // ends at 999, so its centre is 639 while half the window is 640.
    QVERIFY(qAbs(onWindow.center().x() - m_root->width() / 2) <= 1);
    shot(QStringLiteral("connect_found"));

    // A tile tapped during a new search opens the dialog; the result replaces
    // the tiles behind it and the dialog stays, for the device tapped.
    TvDevice gone = device();
    // A different id and name make this device distinct from the receiver, so the test can tell
    // the replaced tile from the new one and see which device the dialog kept.
    gone.id = QStringLiteral("eski");
    gone.name = QStringLiteral("Eski TV");
    testing::stateOf(*m_controller).devices = {gone};
    m_controller->notify();
    click(search);
    // Confirms that the tap below really falls inside a running search; otherwise the replacement
    // of tiles behind an open dialog would go untested.
    QVERIFY(m_controller->isSearching());
    // A QPointer turns null when the tile is deleted, which is what the wait further down looks
    // for. A plain pointer would dangle once the search result replaces the tiles.
    QPointer<DeviceTile> before = screen->tiles().front();
    click(before);
    PairCodeDialog *dialog = openDialog();
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isSearching(), 10000);
    QTRY_VERIFY(!before);
    QCOMPARE(screen->tiles().size(), 1);
    QCOMPARE(screen->tiles().front()->device().name, LocalTvServer::kDeviceName);
    // The same dialog object must still be open, and its title must still name the tapped device
    // although that device is no longer listed.
    QCOMPARE(openDialog(), dialog);
    QCOMPARE(dialog->title(), QStringLiteral("Eski TV ile eşleştir"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!openDialog());
    QCOMPARE(m_root->basePage(), screen);
}

void CompanionScreensTest::pairingDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Close>("close");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("five digits") << "12345" << Close::accept << Outcome::nothing;
    // Six characters are enough for an attempt even when they are letters, so the refusal comes
    // from the receiver and not from the dialog.
    QTest::newRow("six letters go to the television") << "abcdef" << Close::accept << Outcome::refused;
    // The placeholder plus "9" becomes seven characters once the real code is filled in. The field
    // keeps the first six, which are the right code, so this row pairs.
    QTest::newRow("a seventh character is not taken") << kRightCode + "9" << Close::accept << Outcome::paired;
    QTest::newRow("Vazgeç") << kRightCode << Close::cancel << Outcome::nothing;
    QTest::newRow("Escape") << kRightCode << Close::escape << Outcome::nothing;
    QTest::newRow("tap outside") << kRightCode << Close::outside << Outcome::nothing;
    QTest::newRow("the code shown") << kRightCode << Close::accept << Outcome::paired;
    QTest::newRow("Enter in the field") << kRightCode << Close::enter << Outcome::paired;
    QTest::newRow("Enter with five digits") << "12345" << Close::enter << Outcome::nothing;
}

void CompanionScreensTest::pairingDialog()
{
    QFETCH(QString, typed);
    QFETCH(Close, close);
    QFETCH(Outcome, outcome);
    // The tables carry a placeholder and the receiver's code is put in here, when the row runs.
    // Rows without the placeholder, such as "12345", stay as they are.
    typed.replace(kRightCode, m_server->pairCode());

    testing::stateOf(*m_controller).devices = {device()};
    m_controller->notify();
    ConnectScreen *screen = connectScreen();
    QTRY_COMPARE(screen->tiles().size(), 1);
    // Made after the device was planted, so an empty loading list later means that the dialog
    // caused no attempt.
    Seen seen(*m_controller);

    click(screen->tiles().front());
    PairCodeDialog *dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->title(), QStringLiteral("Rudod OZ ile eşleştir"));
    QLineEdit *field = dialog->field();
    QCOMPARE(QApplication::focusWidget(), field);
    QCOMPARE(field->echoMode(), QLineEdit::Normal);
    QVERIFY(field->inputMethodHints() & Qt::ImhPreferNumbers);
    // Digits are preferred on a touch keyboard but not enforced, since the field also takes
    // letters, and the code stays readable while it is typed.
    QVERIFY(!(field->inputMethodHints() & (Qt::ImhDigitsOnly | Qt::ImhHiddenText)));
    QCOMPARE(dialog->counterText(), QStringLiteral("0/6"));

    QTest::keyClicks(QApplication::focusWidget(), typed);
    QCOMPARE(field->text(), typed.left(6));
    // Counts what the field took and not what was typed: five digits give 5/6, seven characters
    // give 6/6.
    QCOMPARE(dialog->counterText(), QString::number(std::min<qsizetype>(typed.size(), 6)) + QStringLiteral("/6"));
    if (QTest::currentDataTag() == QLatin1String("the code shown"))
        shot(QStringLiteral("pair_dialog"));

    switch (close) {
    case Close::accept:
        click(dialog->findChild<QPushButton *>(QStringLiteral("accept")));
        break;
    case Close::enter:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        break;
    case Close::cancel:
        click(dialog->findChild<QPushButton *>(QStringLiteral("cancel")));
        break;
    case Close::escape:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        break;
    case Close::outside:
        // The dialog widget reaches beyond its visible card, so this point near its corner is
        // still inside the widget but outside the card, which counts as a tap outside.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        break;
    }
    // Each way out closes the dialog at once, accept and Enter with five digits included. A short
    // code is told apart by the missing attempt and not by a dialog that stays open.
    QVERIFY(!openDialog());

    switch (outcome) {
    case Outcome::nothing:
        // That nothing happens can be checked only after giving it time to happen; an attempt
        // started by mistake would reach the loading list within this wait.
        QTest::qWait(300);
        QVERIFY(seen.loading.isEmpty());
        QCOMPARE(m_root->basePage(), screen);
        QCOMPARE(m_controller->error(), std::nullopt);
        QCOMPARE(m_controller->notice(), std::nullopt);
        QVERIFY(m_events.isEmpty());
        break;
    case Outcome::refused: {
        // value(0) gives false while the list is still empty, so the macro can keep trying;
        // indexing an empty list would abort instead.
        QTRY_COMPARE(seen.loading.value(0), true); // the loading screen covered the attempt
        QTRY_VERIFY(!m_controller->isLoading());
        QTRY_VERIFY(connectScreen());
        // Looked up through connectScreen() and not through the pointer taken at the start,
        // because the loading screen was the base page in between.
        auto banner = connectScreen()->findChild<MessageArea *>();
        QCOMPARE(banner->shownText(), QStringLiteral("FormatException: Eşleşme kodu yanlış."));
        QCOMPARE(banner->tint(), QColor::fromRgba(palette::errorTint));
        QVERIFY(!m_controller->pairedTv());
        shot(QStringLiteral("connect_error"));
        break;
    }
    case Outcome::paired: {
        QTRY_VERIFY(homeScreen());
        auto banner = homeScreen()->findChild<MessageArea *>();
        QCOMPARE(banner->shownText(), QStringLiteral("Rudod OZ bağlandı."));
        QCOMPARE(banner->tint(), QColor::fromRgba(palette::noticeTint));
        QCOMPARE(homeScreen()->pairedLine(), QStringLiteral("Rudod OZ • Bağlı"));
        // The receiver's event travels separately from its answer to the companion, so the home
        // screen may be up before it has been recorded.
        QTRY_COMPARE(eventsOf(ReceiverEventType::paired).size(), 1);
        break;
    }
    }
}

void CompanionScreensTest::pairingByAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error"); // empty: pairs

    QTest::newRow("the address under the code") << "127.0.0.1" << QString();
    QTest::newRow("with its port") << "127.0.0.1:45873" << QString();
    // A host name is turned down with a hint about the expected form. The dialog still closes; the
    // message arrives as the controller's error on the connect screen.
    QTest::newRow("not an address") << "tv.local"
                                    << "TV’nin adresi, kodun altında göründüğü gibi yazılmalı (örneğin 192.168.1.40).";
}

// Nothing found: the screen says where it searched and offers the typed
// address, which pairs without a search and pins the certificate it met.
void CompanionScreensTest::pairingByAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, error);
    ConnectScreen *screen = connectScreen();
    // isVisibleTo() asks whether the hint would show if its screen did, so the answer depends on
    // the hint's own state and not on that of the window.
    QVERIFY(!screen->searchHint()->isVisibleTo(screen));
    // Plants the notice of a search that found nothing, which brings up the hint without having to
    // run such a search.
    testing::stateOf(*m_controller).notice = QStringLiteral("Aynı ağda açık bir Pirve bulunamadı.");
    m_controller->notify();
    QVERIFY(screen->searchHint()->isVisibleTo(screen));
    QVERIFY2(screen->searchHint()->text().contains(QStringLiteral("“Adresle bağlan”")),
             qPrintable(screen->searchHint()->text()));

    click(screen->addressButton());
    PairCodeDialog *dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->title(), QStringLiteral("Adresle bağlan"));
    QCOMPARE(QApplication::focusWidget(), dialog->addressField());
    QTest::keyClicks(dialog->addressField(), address);
    QTest::keyClick(dialog->addressField(), Qt::Key_Return);
    // Return in the address field moves on to the code field. Had it accepted the dialog, the code
    // could not be typed and the attempt would lack it.
    QCOMPARE(QApplication::focusWidget(), dialog->field());
    QTest::keyClicks(dialog->field(), m_server->pairCode());
    click(dialog->findChild<QPushButton *>(QStringLiteral("accept")));
    QVERIFY(!openDialog());

    if (!error.isEmpty()) {
        QTRY_COMPARE(m_controller->error(), std::optional<QString>(error));
        QVERIFY(connectScreen());
        QVERIFY(!m_controller->pairedTv());
        return;
    }
    QTRY_VERIFY(homeScreen());
    QVERIFY(m_controller->pairedTv());
    QCOMPARE(m_controller->pairedTv()->device.host, QStringLiteral("127.0.0.1"));
    // A typed address brings no fingerprint with it, so this one was learned while pairing. The
    // check below makes sure that it was also written to storage, where a later start can find it.
    QCOMPARE(m_controller->pairedTv()->device.tlsFingerprint, m_server->tlsIdentity().fingerprint());
    const std::optional<QString> stored = testing::wait(m_storage->read(QStringLiteral("paired_tv_v1")));
    QVERIFY(stored && stored->contains(m_server->tlsIdentity().fingerprint()));
}

void CompanionScreensTest::tilesOfSameNamedTelevisions()
{
    // Two tiles of the same name: each pairs with its own device. The first
    // stands for a television that does not answer, the second is the receiver.
    TvDevice silent = device();
    // The port is what separates the two devices; name, host and fingerprint are the same. An
    // attempt on this one is refused by the system and does not reach the receiver.
    silent.port = closedPort();
    testing::stateOf(*m_controller).devices = {silent, device()};
    m_controller->notify();
    QTRY_COMPARE(connectScreen()->tiles().size(), 2);

    click(connectScreen()->tiles().at(0));
    QTest::keyClicks(QApplication::focusWidget(), m_server->pairCode());
    click(openDialog()->findChild<QPushButton *>(QStringLiteral("accept")));
    // Waits for the error and the screen together, because the next step clicks a tile that exists
    // again only when the connect screen is back.
    QTRY_VERIFY(m_controller->error() && connectScreen());
    QVERIFY(!m_controller->pairedTv());
    // No event at all: the first tile did not pair with the receiver behind the second tile's
    // back.
    QVERIFY(m_events.isEmpty());

    // The tiles are fetched again, since those from before the attempt may have been replaced with
    // the screen.
    click(connectScreen()->tiles().at(1));
    QTest::keyClicks(QApplication::focusWidget(), m_server->pairCode());
    click(openDialog()->findChild<QPushButton *>(QStringLiteral("accept")));
    QTRY_VERIFY(homeScreen());
    // With equal names, the port is the proof that the second tile's device was used.
    QCOMPARE(m_controller->pairedTv()->device.port, kApiPort);
}

// ---- home screen -------------------------------------------------------------------

// Where the program can mirror, a fourth card starts the sender, says that it
// runs, and stops it again, telling the television.
void CompanionScreensTest::mirrorCardStartsAndStops()
{
    int running = 0;
    // Having a factory is what makes the fourth card appear; the grid test, which sets none, finds
    // three. It is set before pairing so that the home screen already has the card when the test
    // looks for it.
    m_controller->setScreenMirrorFactory([&running] { return std::make_unique<QuietMirror>(running); });
    m_controller->notify();
    pair();
    const QList<ActionCard *> cards = homeScreen()->grid()->findChildren<ActionCard *>();
    QCOMPARE(cards.size(), 4);
    ActionCard *card = cards[3];
    QCOMPARE(card->title(), QStringLiteral("Ekranı yansıt"));
    QCOMPARE(card->subtitle(), QStringLiteral("Bilgisayarını TV’de göster"));

    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    QTRY_COMPARE(running, 1);
    QVERIFY(m_controller->isMirroring());
    // Unlike the other cards, this one acts in place and pushes no page.
    QCOMPARE(m_root->pushedPages(), 0);
    // Fetched again after the state change instead of trusting the old pointer, since the grid may
    // have built its cards anew.
    card = homeScreen()->grid()->findChildren<ActionCard *>().at(3);
    QTRY_COMPARE(card->title(), QStringLiteral("Yansıtılıyor"));
    shot(QStringLiteral("home_mirroring"));

    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
    // Exactly one event of this kind, and it is the stop message checked below, so starting the
    // mirror had not reported one.
    QTRY_COMPARE(eventsOf(ReceiverEventType::mirror).size(), 1);
    QCOMPARE(eventsOf(ReceiverEventType::mirror).first().message, QStringLiteral("Yansıtma durduruldu"));
    QCOMPARE(running, 0);
    QVERIFY(!m_controller->isMirroring());
    QVERIFY(!m_controller->error());
    card = homeScreen()->grid()->findChildren<ActionCard *>().at(3);
    QCOMPARE(card->title(), QStringLiteral("Ekranı yansıt"));
}

void CompanionScreensTest::homeGridFollowsWindowWidth()
{
    pair();
    HomeScreen *home = homeScreen();
    CardGrid *grid = home->grid();
    const QList<ActionCard *> cards = grid->findChildren<ActionCard *>();
    QCOMPARE(cards.size(), 3);
    QCOMPARE(cards[0]->title(), QStringLiteral("Gönder"));
    QCOMPARE(cards[1]->title(), QStringLiteral("Kumanda"));
    QCOMPARE(cards[2]->title(), QStringLiteral("Metin & link"));
    QCOMPARE(cards[0]->fill(), QColor::fromRgba(0xFFD9F4EA));
    QCOMPARE(cards[1]->fill(), QColor::fromRgba(0xFFFFE7DF));
    QCOMPARE(cards[2]->fill(), QColor::fromRgba(0xFFFFF0C9));

    struct Step {
        int width;
        bool wide;
    };
    // Across the edge both ways: the same page switches at once.
    for (const Step step : {Step{1280, true}, Step{900, true}, Step{899, false}, Step{640, false}, Step{900, true}}) {
        // Tall enough in the narrow form for the second row to show.
        m_root->resize(step.width, step.wide ? 720 : 1140);
        const int columns = step.wide ? 4 : 2;
        // Width divided by height. In the wide form a card 230 wide is 250 tall; in the narrow
        // form one 210 wide is 200 tall. The comparison allows 0.02 for rounding to whole pixels.
        const qreal ratio = step.wide ? 0.92 : 1.05;
        const QString at = QString::number(step.width);
        // The layout is worked out after the resize, so the column count is waited for before
        // positions are compared.
        QTRY_COMPARE(grid->columns(), columns);
        QTRY_VERIFY2(qAbs(qreal(cards[0]->width()) / cards[0]->height() - ratio) < 0.02, qPrintable(at));
        for (ActionCard *card : cards)
            QCOMPARE(card->size(), cards[0]->size());
        if (step.wide) {
            // One row, the fourth cell left empty.
            QCOMPARE(cards[1]->y(), cards[0]->y());
            QCOMPARE(cards[2]->y(), cards[0]->y());
            QVERIFY(cards[0]->x() < cards[1]->x() && cards[1]->x() < cards[2]->x());
            // The space right of the third card is more than one card wide, which shows that the
            // three keep to four columns and do not stretch to fill the row.
            QVERIFY2(grid->width() - cards[2]->geometry().right() > cards[0]->width(), qPrintable(at));
        } else {
            // "Metin & link" alone at the start of the second row.
            QCOMPARE(cards[1]->y(), cards[0]->y());
            QVERIFY(cards[2]->y() >= cards[0]->geometry().bottom());
            QCOMPARE(cards[2]->x(), cards[0]->x());
        }
        // The same page object throughout: a resize rearranges the cards without building the
        // screen again, and the card pointers taken at the top depend on that.
        QCOMPARE(m_root->basePage(), home);
        if (step.width == 900)
            shot(QStringLiteral("home_wide"));
        if (step.width == 899)
            shot(QStringLiteral("home_narrow"));
    }
}

void CompanionScreensTest::cardsOpenPagesThatStayPut_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("page");
    QTest::newRow("Gönder") << "Gönder"
                            << "SendScreen";
    QTest::newRow("Kumanda") << "Kumanda"
                             << "RemoteScreen";
    QTest::newRow("Metin & link") << "Metin & link"
                                  << "TextSendScreen";
}

void CompanionScreensTest::cardsOpenPagesThatStayPut()
{
    QFETCH(QString, card);
    QFETCH(QString, page);
    pair();
    // Removes the notice left by pairing, so the message found on the home screen later can only
    // be the one planted below.
    m_controller->clearMessages();

    QPointer<QWidget> opened = openCard(card);
    QVERIFY(opened);
    QCOMPARE(opened->objectName(), page);
    QCOMPARE(opened->findChild<FeatureScaffold *>()->title(), card);

    // A notification while the page is open: the page stays as it was, the
    // home screen under it follows.
    QPointer<QWidget> home = homeScreen();
    testing::stateOf(*m_controller).notice = QStringLiteral("Arada gelen bildirim");
    m_controller->notify();
    QCOMPARE(m_root->currentWidget(), opened.data());
    QCOMPARE(m_root->pushedPages(), 1);
    // The pushed page has no message area of its own. Messages that arrive while it is open wait
    // on the home screen under it.
    QVERIFY(!opened->findChild<MessageArea *>());
    QCOMPARE(m_root->basePage(), home.data());
    QCOMPARE(home->findChild<MessageArea *>()->shownText(), QStringLiteral("Arada gelen bildirim"));

    back();
    // The page is deleted some time after it leaves the stack; the QPointer turning null shows
    // that it is not kept around.
    QTRY_VERIFY(!opened);
    QCOMPARE(m_root->currentWidget(), home.data());
    QVERIFY(home->findChild<MessageArea *>()->isVisible());
}

void CompanionScreensTest::unlinkKeepsLastSearch()
{
    testing::wait(m_controller->findTvs());
    QCOMPARE(m_controller->devices().size(), size_t(1));
    pair();
    QToolButton *unlink = homeScreen()->unlinkButton();
    QCOMPARE(unlink->toolTip(), QStringLiteral("TV bağlantısını kaldır"));
    QVERIFY(m_storage->values.contains(QString::fromLatin1(kPairedTvKey)));

    click(unlink);
    QTRY_VERIFY(connectScreen());
    QVERIFY(!m_controller->pairedTv());
    QVERIFY(!m_storage->values.contains(QString::fromLatin1(kPairedTvKey)));
    // Unlinking asks no question first: one click removes the stored pairing and returns to the
    // connect screen.
    QVERIFY(!openDialog());
    // The list comes from the search made before pairing. Unlinking keeps those devices, so the
    // user can pair again without a new search.
    QCOMPARE(connectScreen()->tiles().size(), 1);
    QCOMPARE(connectScreen()->tiles().front()->device().name, LocalTvServer::kDeviceName);
    // The banner still names the television paired before.
    QCOMPARE(connectScreen()->findChild<MessageArea *>()->shownText(), QStringLiteral("Rudod OZ bağlandı."));
}

// ---- send page ------------------------------------------------------------------------

void CompanionScreensTest::sendPageThroughFileDialogs_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("choose");
    QTest::newRow("files") << false << true;
    QTest::newRow("files, cancelled") << false << false;
    QTest::newRow("folder") << true << true;
    QTest::newRow("folder, cancelled") << true << false;
}

void CompanionScreensTest::sendPageThroughFileDialogs()
{
    QFETCH(bool, folder);
    QFETCH(bool, choose);
    QTemporaryDir source;
    writeFile(source.filePath(QStringLiteral("bir.txt")), "bir");
    writeFile(source.filePath(QStringLiteral("iki kelime.txt")), "iki");
    // Lies one directory down, so it is expected just in the folder rows, where it shows that the
    // directory structure survives the transfer.
    writeFile(source.filePath(QStringLiteral("alt/uc.bin")), QByteArray(70000, 'x'));

    pair();
    // Set without a notification: it is a marker. After a cancelled dialog it must still be there,
    // which proves that cancelling wrote no message of its own.
    testing::stateOf(*m_controller).notice = QStringLiteral("önceki bildirim");
    auto page = qobject_cast<SendScreen *>(openCard(QStringLiteral("Gönder")));
    QVERIFY(page);
    const QList<SendChoice *> choices = page->choices();
    QCOMPARE(choices.size(), 2);
    QCOMPARE(choices[0]->title(), QStringLiteral("Dosyaları seç"));
    QCOMPARE(choices[0]->subtitle(), QStringLiteral("Büyük dosyalar belleğe alınmadan doğrudan aktarılır."));
    QCOMPARE(choices[1]->title(), QStringLiteral("Klasör gönder"));
    QCOMPARE(choices[1]->subtitle(), QStringLiteral("Dizin yapısı korunur, kesilen aktarım kaldığı yerden sürer."));
    if (folder && !choose)
        shot(QStringLiteral("send"));
    // Starts counting after the page has opened, so a cancelled dialog must leave the count at
    // zero.
    QSignalSpy changes(m_controller.get(), &AppController::changed);

    click(choices[folder ? 1 : 0]);
    QFileDialog *dialog = nullptr;
    // The dialog is looked up anew on each try, because it appears some time after the click, and
    // the assignment keeps the one found for the steps below.
    QTRY_VERIFY((dialog = m_root->findChild<QFileDialog *>()) && dialog->isVisible());
    QCOMPARE(dialog->fileMode(), folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    QCOMPARE(m_root->currentWidget(), page);
    dialog->setDirectory(source.path());
    if (!choose) {
        dialog->reject();
        QTest::qWait(200);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(m_controller->notice(), QStringLiteral("önceki bildirim"));
        QCOMPARE(m_controller->error(), std::nullopt);
        QCOMPARE(m_root->currentWidget(), page);
        return;
    }
    if (!folder)
        dialog->selectFile(QStringLiteral("\"bir.txt\" \"iki kelime.txt\""));
    // QFileDialog declares accept() as protected while QDialog has it public. Calling through the
    // base still runs QFileDialog's own version, as the function is virtual.
    static_cast<QDialog *>(dialog)->accept();

    const QString done =
        folder ? QStringLiteral("Klasör aktarımı tamamlandı.") : QStringLiteral("Dosya aktarımı tamamlandı.");
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->notice(), done, 20000);
    QCOMPARE(m_controller->error(), std::nullopt);
    std::map<QString, QByteArray> expected{{QStringLiteral("bir.txt"), "bir"},
                                           {QStringLiteral("iki kelime.txt"), "iki"}};
    if (folder)
        expected[QStringLiteral("alt/uc.bin")] = QByteArray(70000, 'x');
    // Compares the whole tree, so a surplus file fails as well as a missing one. In the folder
    // rows the paths begin inside the chosen folder: alt/uc.bin, without the folder's own name in
    // front.
    QCOMPARE(filesBelow(m_home.filePath(QStringLiteral("Documents/Received"))), expected);

    // The page showed nothing of it; the home screen has the result.
    QCOMPARE(m_root->currentWidget(), page);
    QVERIFY(!page->findChild<MessageArea *>());
    back();
    QCOMPARE(homeScreen()->findChild<MessageArea *>()->shownText(), done);
}

// ---- text page --------------------------------------------------------------------------

void CompanionScreensTest::textPage_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("fieldLines");
    // The second column is the field's expected height in lines. It does not shrink below five, so
    // a single line still gives 5; twelve lines stop at 10 and scroll.
    QTest::newRow("a link") << QStringList{QStringLiteral("https://örnek.com.tr/çok/uzun?adres=1")} << 5;
    QTest::newRow("empty") << QStringList{QString()} << 5;
    QTest::newRow("spaces kept as typed")
        << QStringList{QStringLiteral("  iki\u00a0boşluk  "), QString(), QStringLiteral(" son ")} << 5;
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << QStringLiteral("satır %1").arg(i);
    QTest::newRow("twelve lines scroll inside") << twelve << 10;
}

void CompanionScreensTest::textPage()
{
    QFETCH(QStringList, lines);
    QFETCH(int, fieldLines);
    pair();
    auto page = qobject_cast<TextSendScreen *>(openCard(QStringLiteral("Metin & link")));
    QVERIFY(page);
    QTextEdit *field = page->field();
    QVERIFY(!field->hasFocus()); // no keyboard until the user taps the field
    QCOMPARE(field->placeholderText(), QStringLiteral("TV’ye göndermek istediğin metni veya bağlantıyı yaz…"));
    QVERIFY(field->inputMethodHints() & Qt::ImhMultiLine);
    QTRY_COMPARE(field->viewport()->height(), page->textAreaHeight(TextSendScreen::kMinLines));

    click(field);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(field, Qt::Key_Return); // Enter starts a new line
        typeText(field, lines[i]);
    }
    const QString text = lines.join(QLatin1Char('\n'));
    // QTextEdit's toPlainText() turns a no-break space into an ordinary one, so the row with
    // U+00A0 fails if fieldText() does no more than pass that on.
    QCOMPARE(page->fieldText(), text);
    QTRY_COMPARE(field->viewport()->height(), page->textAreaHeight(fieldLines));
    // The field must scroll exactly when it has reached its greatest height: twelve lines in a
    // field of ten do, five or fewer do not.
    QCOMPARE(field->verticalScrollBar()->maximum() > 0, fieldLines == TextSendScreen::kMaxLines);

    QPushButton *send = page->sendButton();
    QCOMPARE(send->text(), QStringLiteral("TV’ye gönder"));
    // Holds in the empty row too: the button does not wait for text, and the receiver then gets
    // one event with an empty message.
    QVERIFY(send->isEnabled());
    click(send);
    QTRY_COMPARE(eventsOf(ReceiverEventType::text).size(), 1);
    QCOMPARE(eventsOf(ReceiverEventType::text).front().message, text);
    QTRY_COMPARE(page->notice()->text(), QStringLiteral("TV’ye gönderildi."));
    QCOMPARE(page->fieldText(), text); // kept for another send
    QVERIFY(send->isEnabled());
    // Ctrl+Enter sends as the button does; the field keeps its text.
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    QTRY_COMPARE(eventsOf(ReceiverEventType::text).size(), 2);
    QCOMPARE(eventsOf(ReceiverEventType::text).back().message, text);
    QCOMPARE(page->fieldText(), text);
    // The notice takes seconds to go away, so one row alone waits for it and the others stay fast.
    if (QTest::currentDataTag() == QLatin1String("a link")) {
        shot(QStringLiteral("text"));
        // Gone by itself after a while (four seconds).
        QTRY_VERIFY_WITH_TIMEOUT(!page->notice()->isVisible(), 8000);
    }
}

void CompanionScreensTest::textNoticeOnlyWhenOpenAndSent()
{
    pair();

    // Left while the send runs: no notice anywhere when it completes.
    auto page = qobject_cast<TextSendScreen *>(openCard(QStringLiteral("Metin & link")));
    QVERIFY(page);
    click(page->field());
    QTest::keyClicks(page->field(), QStringLiteral("giderken"));
    // Leaving the page may delete the notice with it. The QPointer then reads as null, and the
    // check below accepts that as well as a hidden one.
    QPointer<TransientNotice> notice = page->notice();
    click(page->sendButton());
    back();
    // Closing the page does not call off the send: the text still arrives.
    QTRY_COMPARE(eventsOf(ReceiverEventType::text).size(), 1);
    QTest::qWait(200);
    QVERIFY(!notice || !notice->isVisible());
    for (TransientNotice *any : m_root->findChildren<TransientNotice *>())
        QVERIFY(!any->isVisible());

    // The television unreachable: no notice; the home screen has the error.
    testing::stateOf(*m_controller).pairedTv->device.port = closedPort();
    // The port was changed in the paired state just before, so sends from this page meet a refused
    // connection while the companion still counts as paired.
    page = qobject_cast<TextSendScreen *>(openCard(QStringLiteral("Metin & link")));
    QVERIFY(page);
    click(page->sendButton());
    QTRY_VERIFY_WITH_TIMEOUT(m_controller->error(), 10000);
    QTest::qWait(100);
    QVERIFY(!page->notice()->isVisible());
    back();
    auto banner = homeScreen()->findChild<MessageArea *>();
    QCOMPARE(banner->shownText(), *m_controller->error());
    QCOMPARE(banner->tint(), QColor::fromRgba(palette::errorTint));
}

// ---- remote page -------------------------------------------------------------------------

void CompanionScreensTest::remoteKeys_data()
{
    QTest::addColumn<RemoteCommand>("command");
    // One row per entry of the command list, named after the command, so a command added to that
    // list is tested without a change here.
    for (RemoteCommand command : kAllRemoteCommands)
        QTest::newRow(qPrintable(remoteCommandName(command))) << command;
}

void CompanionScreensTest::remoteKeys()
{
    QFETCH(RemoteCommand, command);
    pair();
    auto page = qobject_cast<RemoteScreen *>(openCard(QStringLiteral("Kumanda")));
    QVERIFY(page);
    QCOMPARE(page->panel()->width(), RemoteScreen::kPanelWidth);
    QCOMPARE(page->pad()->size(), QSize(RemoteScreen::kPadSide, RemoteScreen::kPadSide));
    if (command == RemoteCommand::up)
        shot(QStringLiteral("remote"));

    QAbstractButton *key = page->key(command);
    QVERIFY(key);
    const bool padKey = page->pad()->isAncestorOf(key);
    // Smallest side in pixels: 76 for the select key, 64 for the other keys on the pad and 52 for
    // those outside it. Width and height must also be equal.
    const int least = command == RemoteCommand::select ? 76 : padKey ? 64 : 52;
    QVERIFY2(key->width() >= least && key->height() >= least, qPrintable(QString::number(key->width())));
    QCOMPARE(key->width(), key->height());

    // Two taps, two commands, each exactly the key's.
    click(key);
    click(key);
    QTRY_COMPARE(eventsOf(ReceiverEventType::remote).size(), 2);
    // The count has already reached two; the extra wait catches a third command that a click might
    // send late.
    QTest::qWait(200);
    const QList<ReceiverEvent> sent = eventsOf(ReceiverEventType::remote);
    QCOMPARE(sent.size(), 2);
    for (const ReceiverEvent &event : sent)
        QCOMPARE(event.message, remoteCommandName(command));
    QCOMPARE(m_root->currentWidget(), page);
}

void CompanionScreensTest::remoteHoldBackAndFailure()
{
    pair();
    auto page = qobject_cast<RemoteScreen *>(openCard(QStringLiteral("Kumanda")));
    QVERIFY(page);

    // Held for seconds: nothing while held, one command on release.
    QAbstractButton *up = page->key(RemoteCommand::up);
    QTest::mousePress(up, Qt::LeftButton, {}, up->rect().center());
    // Long enough for a button with auto-repeat to have fired many times, so an empty event list
    // shows that holding sends nothing.
    QTest::qWait(2000);
    QVERIFY(eventsOf(ReceiverEventType::remote).isEmpty());
    QTest::mouseRelease(up, Qt::LeftButton, {}, up->rect().center());
    QTRY_COMPARE(eventsOf(ReceiverEventType::remote).size(), 1);
    QTest::qWait(300);
    QCOMPARE(eventsOf(ReceiverEventType::remote).size(), 1);

    // The panel's back key goes to the television; the page stays.
    click(page->key(RemoteCommand::back));
    QTRY_COMPARE(eventsOf(ReceiverEventType::remote).size(), 2);
    QCOMPARE(eventsOf(ReceiverEventType::remote).back().message, QStringLiteral("back"));
    QCOMPARE(m_root->currentWidget(), page);
    // The remote's back key and the page's own back button are different things: this one travels
    // to the television as a command and pushes or pops nothing here.
    QCOMPARE(m_root->pushedPages(), 1);

    // Unreachable: the page does not change; the home screen has the error.
    // (The key keeps the focus of a first, answered tap in both pictures.)
    QAbstractButton *volumeUp = page->key(RemoteCommand::volumeUp);
    click(volumeUp);
    QTRY_COMPARE(eventsOf(ReceiverEventType::remote).size(), 3);
    QTest::mouseMove(page, QPoint(1, 1)); // away from the key's hover look
    QTest::qWait(100);
    // The reference picture is taken with the focus already on the key and the pointer moved off
    // it, so the failed tap below starts and ends in the same look and any difference would come
    // from the failure.
    const QImage before = page->grab().toImage();
    // Changed after the picture and the answered tap. From here on the commands meet a closed
    // port, although the companion still counts as paired.
    testing::stateOf(*m_controller).pairedTv->device.port = closedPort();
    click(volumeUp);
    QTRY_VERIFY_WITH_TIMEOUT(m_controller->error(), 10000);
    QTest::mouseMove(page, QPoint(1, 1));
    QTest::qWait(100);
    // The pages are compared pixel by pixel, so even a small error mark on the remote page would
    // fail.
    QCOMPARE(page->grab().toImage(), before);
    back();
    QCOMPARE(homeScreen()->findChild<MessageArea *>()->shownText(), *m_controller->error());
}

void CompanionScreensTest::remoteKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<RemoteCommand>("command");
    QTest::newRow("Up") << int(Qt::Key_Up) << RemoteCommand::up;
    QTest::newRow("Down") << int(Qt::Key_Down) << RemoteCommand::down;
    QTest::newRow("Left") << int(Qt::Key_Left) << RemoteCommand::left;
    QTest::newRow("Right") << int(Qt::Key_Right) << RemoteCommand::right;
    QTest::newRow("Enter") << int(Qt::Key_Return) << RemoteCommand::select;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << RemoteCommand::select;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << RemoteCommand::back;
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << RemoteCommand::back;
    QTest::newRow("Home") << int(Qt::Key_Home) << RemoteCommand::home;
    QTest::newRow("volume up key") << int(Qt::Key_VolumeUp) << RemoteCommand::volumeUp;
    QTest::newRow("volume down key") << int(Qt::Key_VolumeDown) << RemoteCommand::volumeDown;
    QTest::newRow("play key") << int(Qt::Key_MediaPlay) << RemoteCommand::playPause;
}

void CompanionScreensTest::remoteKeyboard()
{
    QFETCH(int, key);
    QFETCH(RemoteCommand, command);
    pair();
    auto page = qobject_cast<RemoteScreen *>(openCard(QStringLiteral("Kumanda")));
    QVERIFY(page);
    // The key presses go to whichever widget has the focus, so it has to be inside the page first;
    // opening the page moves it there without a click.
    QTRY_VERIFY(page->isAncestorOf(QApplication::focusWidget()));

    // Alt+Left closes the page from where the focus starts, as on every page.
    if (key == Qt::Key_Left) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
        QTRY_COMPARE(m_root->pushedPages(), 0);
        QVERIFY(eventsOf(ReceiverEventType::remote).isEmpty());
        // The first page was closed by the shortcut, so the rest of the row needs a new one.
        page = qobject_cast<RemoteScreen *>(openCard(QStringLiteral("Kumanda")));
        QVERIFY(page);
        QTRY_VERIFY(page->isAncestorOf(QApplication::focusWidget()));
    }

    // From the page itself and from a key that holds the focus (clicked, so
    // that Space would press it): each press sends the key's command once,
    // and the page stays, Escape included.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    click(page->key(RemoteCommand::home));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    // Three events: the key, the click on the home key, and the key again. The first and last must
    // carry the row's command; the middle one comes from the click.
    QTRY_COMPARE(eventsOf(ReceiverEventType::remote).size(), 3);
    QTest::qWait(200);
    const QList<ReceiverEvent> sent = eventsOf(ReceiverEventType::remote);
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(0).message, remoteCommandName(command));
    QCOMPARE(sent.at(2).message, remoteCommandName(command));
    QCOMPARE(m_root->currentWidget(), page);

    // A held key repeats by itself; the repeats send nothing.
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
    // The last argument of the event marks it as an auto-repeat. The count must stay at three, so
    // holding an arrow key does not flood the television.
    QApplication::sendEvent(QApplication::focusWidget(), &repeat);
    QTest::qWait(200);
    QCOMPARE(eventsOf(ReceiverEventType::remote).size(), 3);
}

void CompanionScreensTest::focusRingForKeyboardOnly()
{
    pair();
    HomeScreen *home = homeScreen();
    QToolButton *unlink = home->unlinkButton();
    QVERIFY(!showsKeyboardFocus(unlink));
    // Taken before the button has the focus, as the picture the ring is compared with further
    // down.
    const QImage plain = unlink->grab().toImage();

    // Tab reaches the unlink button and rings it; the ring is drawn.
    for (int i = 0; i < 12 && QApplication::focusWidget() != unlink; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : m_root.get(), Qt::Key_Tab);
    // The tabbing stops at twelve presses, so a button that cannot be reached by keyboard fails
    // here instead of looping forever.
    QCOMPARE(QApplication::focusWidget(), unlink);
    QVERIFY(showsKeyboardFocus(unlink));
    // Gives the repaint time to happen before the picture is taken.
    QTest::qWait(50);
    QVERIFY2(unlink->grab().toImage() != plain, "no focus ring drawn on the icon button");
    shot(QStringLiteral("home_keyboard_focus"));

    // A clicked remote key takes the focus without a ring; Tab then rings
    // the next one.
    auto page = qobject_cast<RemoteScreen *>(openCard(QStringLiteral("Kumanda")));
    QVERIFY(page);
    QAbstractButton *up = page->key(RemoteCommand::up);
    click(up);
    QVERIFY(up->hasFocus());
    QVERIFY(!showsKeyboardFocus(up));
    QTest::keyClick(up, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != up);
    QVERIFY(showsKeyboardFocus(QApplication::focusWidget()));
    // The ring is kept as a property on the widget. It must be set on the newly focused key and
    // must not remain on the one that was left.
    QCOMPARE(QApplication::focusWidget()->property(kKeyboardFocusProperty), QVariant(true));
    QVERIFY(!up->property(kKeyboardFocusProperty).toBool());
}

void CompanionScreensTest::longNamesAndDoubleClick()
{
    // A name from the network, far longer than any column.
    TvDevice longNamed = device();
    // The repeated part contains no space, so there is no place to break the line: the title has
    // to be cut in the tile and broken inside the word in the dialog.
    longNamed.name = QStringLiteral("Salon ") + QString(QStringLiteral("çokuzunbiradıolantelevizyon")).repeated(8);
    testing::stateOf(*m_controller).devices = {longNamed};
    m_controller->notify();
    ConnectScreen *screen = connectScreen();
    QTRY_COMPARE(screen->tiles().size(), 1);
    DeviceTile *tile = screen->tiles().front();
    QTRY_VERIFY(tile->isVisible());
    QVERIFY2(tile->width() <= 720, qPrintable(QString::number(tile->width())));
    auto title = tile->findChild<TextLabel *>(QStringLiteral("deviceName"));
    QVERIFY(title);
    QVERIFY(title->isElided());
    QVERIFY(title->geometry().right() < tile->width());
    shot(QStringLiteral("connect_long_name"));

    // A double click opens one dialog and leaves it open.
    const QPoint at = tile->mapTo(m_root.get(), tile->rect().center());
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    // The first click has put the dialog over the tile. The second half of a real double click
    // lands on whatever lies under the pointer now, so that widget is looked up and the point
    // converted to its coordinates.
    QWidget *under = m_root->childAt(at);
    QVERIFY(under);
    QTest::mouseDClick(under, Qt::LeftButton, {}, under->mapFrom(m_root.get(), at));
    // Also sent straight to the tile, past the dialog over it, to show that the tile itself does
    // not open a second dialog.
    QTest::mouseDClick(tile, Qt::LeftButton, {}, tile->rect().center());
    QTest::qWait(100);
    int open = 0;
    for (PairCodeDialog *dialog : m_root->findChildren<PairCodeDialog *>())
        open += dialog->isVisible() ? 1 : 0;
    QCOMPARE(open, 1);
    QCOMPARE(openDialog()->title(), longNamed.name + QStringLiteral(" ile eşleştir"));
    // Its title wraps inside the dialog, long word and all.
    QVERIFY(openDialog()->card()->width() <= 400);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

    // The home screen's header cuts the name too (the one the pairing
    // stored); nothing is pushed off the window.
    testing::wait(m_controller->connect(longNamed, m_server->pairCode()));
    QTRY_VERIFY(homeScreen());
    // Pairing stores the name the receiver gives, which is short, so the long one is put into the
    // state by hand.
    testing::stateOf(*m_controller).pairedTv->device.name = longNamed.name;
    m_controller->notify();
    auto header = homeScreen()->findChild<TextLabel *>(QStringLiteral("pairedTv"));
    QTRY_VERIFY(header->isVisible());
    QTRY_VERIFY(header->isElided());
    // The label keeps the full text although it draws a shortened one.
    QCOMPARE(header->text(), longNamed.name + QStringLiteral(" • Bağlı"));
    for (QScrollBar *bar : homeScreen()->findChildren<QScrollBar *>()) {
        if (bar->orientation() == Qt::Horizontal)
            QVERIFY(!bar->isVisible());
    }
    QVERIFY(homeScreen()->unlinkButton()->mapTo(m_root.get(), QPoint(48, 0)).x() <= m_root->width());
}

void CompanionScreensTest::transferProgressAndCancel()
{
    pair();
    QTemporaryDir files;
    QByteArray big(64 * 1024 * 1024, Qt::Uninitialized);
    // Multiplying by 7 alone would repeat every 256 bytes. The shifted part adds one for each 4096
    // bytes, so neighbouring blocks differ: byte 0 is 0 and byte 4096 is 1. A resumed transfer
    // that continued at the wrong block would show in the final comparison.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + (i >> 12));
    writeFile(files.filePath(QStringLiteral("film.bin")), big);
    writeFile(files.filePath(QStringLiteral("not yet.txt")), "later");
    auto picker = std::make_shared<ScriptedPicker>();
    picker->files =
        QStringList{files.filePath(QStringLiteral("film.bin")), files.filePath(QStringLiteral("not yet.txt"))};
    m_controller->setFilePicker(picker);
    TransferPanel *panel = homeScreen()->transferPanel();
    QVERIFY(!panel->isVisible());

    // Under way, the panel names the file, counts it, and its bar follows the
    // bytes; "İptal" is pressed at its second report (the first comes with
    // the first piece).
    QStringList seenLines;
    // Stays at -1 until the cancel button has been pressed, so it also tells the watcher that its
    // work is done.
    int barAtCancel = -1;
    int reports = 0;
    // The lambda holds references to local variables of this test, so the connection has to be cut
    // before they go away and before the second transfer, which is watched differently.
    QMetaObject::Connection watch = connect(m_controller.get(), &AppController::progressChanged, this, [&] {
        // Reports are counted just while the panel is visible and nothing has been pressed. The
        // first raises the count to 1 and returns; the second makes it 2 and goes on to the click.
        if (barAtCancel >= 0 || !panel->isVisible() || ++reports < 2)
            return;
        // The texts and the bar are read here, before the click, because the panel is hidden once
        // the transfer has ended.
        seenLines << panel->fileLine() << panel->countLine() << panel->figuresLine();
        barAtCancel = panel->bar()->value();
        click(panel->cancelButton());
    });
    testing::wait(m_controller->pickAndSendFiles());
    disconnect(watch);
    QVERIFY2(barAtCancel > 0, "the panel never showed the transfer under way");
    QCOMPARE(seenLines.value(0), QStringLiteral("film.bin"));
    QCOMPARE(seenLines.value(1), QStringLiteral("1 / 2"));
    QVERIFY2(seenLines.value(2).contains(QStringLiteral(" / 64,0 MB")), qPrintable(seenLines.value(2)));
    QVERIFY(!panel->isVisible());
    auto banner = homeScreen()->findChild<MessageArea *>();
    QCOMPARE(banner->shownText(), TransferQueue::cancelledNotice());
    QCOMPARE(banner->tint(), QColor::fromRgba(palette::noticeTint));
    const QString stored = m_home.filePath(QStringLiteral("Documents/Received/film.bin"));
    QTRY_VERIFY(QFileInfo(stored).size() > 0);
    // Some bytes but not all: cancelling keeps the part already received, and that part is what
    // the second send continues from.
    QVERIFY(QFileInfo(stored).size() < big.size());
    // Cancelling ends the whole queue and not just the current file, so the second file was not
    // begun.
    QVERIFY(!QFile::exists(m_home.filePath(QStringLiteral("Documents/Received/not yet.txt"))));

    // Sent again: the bar starts where the television stopped, and all goes.
    picker->files =
        QStringList{files.filePath(QStringLiteral("film.bin")), files.filePath(QStringLiteral("not yet.txt"))};
    int firstBar = -1;
    watch = connect(m_controller.get(), &AppController::progressChanged, this, [&] {
        // Takes the first report with a known total; before that the bar has nothing to measure
        // against.
        if (firstBar < 0 && panel->isVisible() && m_controller->transfer()->total > 0)
            firstBar = panel->bar()->value();
    });
    testing::wait(m_controller->pickAndSendFiles());
    disconnect(watch);
    // The resumed bar may begin up to 10 steps below the value at the press, since the progress
    // shown and the bytes the receiver kept need not match exactly.
    QVERIFY2(firstBar >= barAtCancel - 10, qPrintable(QStringLiteral("%1 < %2; the banner says: %3")
                                                          .arg(firstBar)
                                                          .arg(barAtCancel)
                                                          .arg(banner->shownText())));
    QCOMPARE(banner->shownText(), QStringLiteral("Dosya aktarımı tamamlandı."));
    QVERIFY(!panel->isVisible());
    const std::map<QString, QByteArray> onTv = filesBelow(m_home.filePath(QStringLiteral("Documents/Received")));
    // The two parts must join without a gap or overlap, which equal sizes alone would not show.
    QCOMPARE(onTv.at(QStringLiteral("film.bin")), big);
    QCOMPARE(onTv.at(QStringLiteral("not yet.txt")), QByteArray("later"));
}

void CompanionScreensTest::transferFigures_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<QString>("shown");
    const qint64 MB = 1024 * 1024;
    // 1023 bytes stay in bytes, one short of the next unit. The rate of 0 and the time of -1 mean
    // not known yet, and both parts are left out of the text.
    QTest::newRow("just started") << qint64(0) << qint64(1023) << 0.0 << qint64(-1) << "0 B / 1023 B";
    // 1229 MB divided by 1024 is about 1.2 GB, and 750 seconds are 12 minutes and 30 seconds.
    // Numbers are written with a decimal comma.
    QTest::newRow("rate and time") << 12 * MB + MB / 2 << 1229 * MB << 48.3 * MB << qint64(750)
                                   << "12,5 MB / 1,2 GB • 48,3 MB/sn • 12:30 kaldı";
    // From a hundred on the decimal is dropped, so 150 MB stands beside 40,0 GB. A rate of 1536
    // bytes is 1,5 KB, and 3723 seconds are one hour, 2 minutes and 3 seconds, the minutes padded
    // to two digits.
    QTest::newRow("hours, hundreds") << 150 * MB << 40 * 1024 * MB << 1.5 * 1024 << qint64(3723)
                                     << "150 MB / 40,0 GB • 1,5 KB/sn • 1:02:03 kaldı";
}

void CompanionScreensTest::transferFigures()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(double, rate);
    QFETCH(qint64, left);
    QFETCH(QString, shown);
    TransferProgress progress;
    progress.sent = sent;
    progress.total = total;
    // An unknown rate or time is left at its default instead of being written as 0 or -1, which is
    // how the formatter tells that there is nothing to show.
    if (rate > 0)
        progress.bytesPerSecond = rate;
    if (left >= 0)
        progress.secondsLeft = left;
    QCOMPARE(TransferPanel::figures(progress), shown);
}

int main(int argc, char **argv)
{
    // Before any thread exists: threads started later share the namespace.
    const bool ownNetwork = testing::enterOwnNetwork().isEmpty();
    // The platform plugin is chosen when QApplication is constructed, so this has to come first. A
    // value set from outside wins, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Built after the application and destroyed before it, because the fixture owns widgets and
    // those need a living QApplication.
    CompanionScreensTest test(ownNetwork);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_companion_screens.moc"
