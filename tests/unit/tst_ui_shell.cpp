// The root's choice of base page, pages pushed above it, the message banner,
// and that every text and icon the shell and the receiver draw is covered by
// the app's own fonts.
#include "app.h"
#include "app_controller.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_test_hook.h"
#include "support/tv_server.h"
#include "ui/components/device_tile.h"
#include "ui/components/feature_scaffold.h"
#include "ui/components/icon_view.h"
#include "ui/components/message_area.h"
#include "ui/components/navigation.h"
#include "ui/components/status_pill.h"
#include "ui/components/text_label.h"
#include "ui/screens/screens.h"
#include "ui/screens/scroll_column.h"
#include "ui/theme.h"
#include "ui/tv/television_parts.h"
#include "ui/tv/tv_receiver_screen.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Each call makes a storage object of its own, so controllers built here share none.
// everyTextHasGlyphs() builds its television controller by hand instead, because there the server
// must be given the same storage.
std::unique_ptr<AppController> makeController()
{
    return std::make_unique<AppController>(std::make_unique<PlatformBridge>(), std::make_shared<MemorySecureStorage>());
}

// The host lies in a range reserved for documentation, so the pairing names no real device.
PairedTv somePairing()
{
    PairedTv paired;
    paired.device.id = QStringLiteral("tv-1");
    paired.device.name = QStringLiteral("Salon");
    paired.device.host = QStringLiteral("192.0.2.10");
    paired.token = QStringLiteral("token");
    return paired;
}

// Each text drawn under `root` that the font it is drawn with cannot show,
// as "text: character" entries. A font that is not the app's own family
// counts as not covering anything.
QStringList uncoveredText(QWidget *root)
{
    // Texts are gathered with their fonts first, so that labels and buttons go through the same
    // check below.
    QList<std::pair<QString, QFont>> drawn;
    for (TextLabel *label : root->findChildren<TextLabel *>())
        drawn.append({label->text(), label->font()});
    for (QPushButton *button : root->findChildren<QPushButton *>()) {
        // A widget gets its final font from the style when it is polished, which normally happens
        // on showing. The companion widgets in everyTextHasGlyphs() are not shown before this
        // check, so without this call font() could be the wrong one.
        button->ensurePolished();
        drawn.append({button->text(), button->font()});
    }
    // findChildren() returns descendants only, so a root that is itself a label has to be added
    // here.
    if (auto label = qobject_cast<TextLabel *>(root))
        drawn.append({label->text(), label->font()});

    QStringList missing;
    // A QFont holds what was asked for, while the QRawFont made from it is the font really found.
    // Comparing its family name therefore exposes a substitute, which might happen to have some
    // glyph at the same code.
    const QRawFont iconRaw = QRawFont::fromFont(iconFont(24));
    if (iconRaw.familyName() != iconFontFamily())
        missing.append(QStringLiteral("icons drawn in ") + iconRaw.familyName());
    for (IconView *icon : root->findChildren<IconView *>()) {
        if (!iconRaw.supportsCharacter(QChar(icon->glyph())))
            missing.append(QStringLiteral("icon U+") + QString::number(icon->glyph(), 16));
    }
    for (const auto &[text, font] : drawn) {
        const QRawFont raw = QRawFont::fromFont(font);
        // With the wrong family one entry stands for the whole text. Its characters are skipped,
        // since what the substitute covers says nothing about the app's font.
        if (raw.familyName() != textFontFamily()) {
            missing.append(text + QStringLiteral(": drawn in ") + raw.familyName());
            continue;
        }
        for (QChar ch : text) {
            // A line break moves to the next line and draws nothing, so a font without a glyph for
            // it is not at fault.
            if (ch == QLatin1Char('\n'))
                continue;
            // The code is written in hex without leading zeros: a label reading "şarkı.mp3" whose
            // font lacks ş (0x015F) gives "şarkı.mp3: U+15f". A character missing twice in a text
            // is listed twice.
            if (!raw.supportsCharacter(ch))
                missing.append(text + QStringLiteral(": U+") + QString::number(ch.unicode(), 16));
        }
    }
    return missing;
}

} // namespace

// Tests that need application state build a controller, write into its state through
// testing::stateOf() and, once a widget is already there to follow it, call notify() or refresh()
// themselves. They share only what initTestCase() sets up: the home directory, the loaded fonts
// and the theme.
class UiShellTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the test functions, and a failed check in it keeps them from
    // running at all.
    void initTestCase();
    // A slot ending in _data is not a test: it fills the table for the slot of the same name,
    // which then runs once for each row.
    void basePageFollowsRules_data();
    void basePageFollowsRules();
    void firstFrameIsLoadingEvenForInstantStartUp();
    void sameRuleRefreshesInsteadOfRebuilding();
    void pushedPagesStayAboveBase();
    void messageBanner_data();
    void messageBanner();
    void closeClearsBothMessages();
    void everyTextHasGlyphs();
    void textLabelMeasuresWhatItShows();
    void scrollAreaChildrenForAReader();

private:
    // A member, so that the directory lasts through all the tests; it is deleted together with the
    // test object.
    QTemporaryDir m_home;
};

void UiShellTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    // XDG_DATA_HOME takes precedence over HOME for application data, so a value inherited from the
    // environment would otherwise still lead out of the temporary directory.
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
    // Stopping here gives one clear message; with the fonts missing, the later glyph and size
    // checks would run on substitutes.
    QVERIFY2(loadAppFonts(), "Roboto and the Material icon font must be installed (scripts/deps)");
    applyAppTheme(*qApp);
}

void UiShellTest::basePageFollowsRules_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("television");
    QTest::addColumn<bool>("paired");
    // The name basePageName() must return; basePageFollowsRules() also checks the type of the
    // widget against it.
    QTest::addColumn<QString>("page");

    // Loading wins over the role, the role over the pairing.
    QTest::newRow("loading, companion") << true << false << false << "loading";
    QTest::newRow("loading, companion, paired") << true << false << true << "loading";
    QTest::newRow("loading, television") << true << true << false << "loading";
    QTest::newRow("television") << false << true << false << "receiver";
    QTest::newRow("television with a pairing") << false << true << true << "receiver";
    QTest::newRow("companion, no pairing") << false << false << false << "connect";
    QTest::newRow("companion, paired") << false << false << true << "home";
}

void UiShellTest::basePageFollowsRules()
{
    QFETCH(bool, loading);
    QFETCH(bool, television);
    QFETCH(bool, paired);
    QFETCH(QString, page);

    auto controller = makeController();
    // The root gets a plain pointer to the controller, so the controller is declared first: locals
    // are destroyed in reverse order, and the root goes before what it points to. The other tests
    // keep the same order.
    TvCompanionApp root(controller.get(), BuildKind::Desktop);
    // Set before notify(), because that is when the television rows switch to this page.
    root.setReceiverPage(televisionParts().receiverPage);
    QCOMPARE(root.basePageName(), QStringLiteral("loading")); // before any notification
    QVERIFY(qobject_cast<AppLoadingScreen *>(root.currentWidget()));

    testing::stateOf(*controller).isLoading = loading;
    testing::stateOf(*controller).isTelevision = television;
    if (paired)
        testing::stateOf(*controller).pairedTv = somePairing();
    controller->notify();

    // Compared at once, without waiting for events. This root has not been shown, so the hold on a
    // loading page not yet painted, which firstFrameIsLoadingEvenForInstantStartUp() tests, does
    // not delay the change here.
    QCOMPARE(root.basePageName(), page);
    QCOMPARE(root.currentWidget(), root.basePage());
    // One page in the stack means that the loading page was taken out and not merely covered.
    QCOMPARE(root.count(), 1);
    QWidget *base = root.basePage();
    // Comparing two booleans checks both directions: for "home" this cast and the next must both
    // give null, for "receiver" only the second may succeed.
    QCOMPARE(qobject_cast<AppLoadingScreen *>(base) != nullptr, page == QLatin1String("loading"));
    QCOMPARE(qobject_cast<TvReceiverScreen *>(base) != nullptr, page == QLatin1String("receiver"));
    if (page == QLatin1String("connect") || page == QLatin1String("home"))
        QVERIFY(qobject_cast<BasePage *>(base));
    QCOMPARE(root.windowTitle(), QStringLiteral("Pirve"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Pirve"));

    // Off unless the variable names a directory, and then done for one row only, so ordinary runs
    // open no window here.
    const QString screenshots = qEnvironmentVariable("PIRVE_SCREENSHOT_DIR");
    if (!screenshots.isEmpty() && QTest::currentDataTag() == QLatin1String("loading, television")) {
        root.resize(1280, 720);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        root.grab().save(screenshots + QStringLiteral("/loading.png"));
    }
}

void UiShellTest::firstFrameIsLoadingEvenForInstantStartUp()
{
    // A start-up with nothing to wait for ends before the window has painted.
    auto controller = makeController();
    TvCompanionApp root(controller.get(), BuildKind::Desktop);
    root.resize(800, 500);
    root.show();
    auto loading = qobject_cast<AppLoadingScreen *>(root.basePage());
    QVERIFY(loading);
    // show() only asks for a paint, which is delivered by the event loop. Nothing may run the loop
    // between show() and the notify() below, or the page would already be painted and the hold
    // would go untested.
    QVERIFY(!loading->painted());
    QSignalSpy painted(loading, &AppLoadingScreen::firstPainted);
    testing::stateOf(*controller).isLoading = false;
    controller->notify();
    QCOMPARE(root.basePageName(), QStringLiteral("loading")); // held until it has been seen

    // The waiting macro runs the event loop: the loading page gets its first paint, and the change
    // held back until then goes through without another notify().
    QTRY_COMPARE(root.basePageName(), QStringLiteral("connect"));
    QCOMPARE(painted.count(), 1);
    QCOMPARE(root.currentWidget(), root.basePage());
}

void UiShellTest::sameRuleRefreshesInsteadOfRebuilding()
{
    // A dialog open over the connect screen must survive the notifications of
    // a search that runs meanwhile, so a page whose rule still holds is kept.
    auto controller = makeController();
    TvCompanionApp root(controller.get(), BuildKind::Desktop);
    testing::stateOf(*controller).isLoading = false;
    controller->notify();
    // A QPointer turns null when its widget is destroyed, which is how the end of this test tells
    // a deleted page from a hidden one.
    QPointer<QWidget> connectPage = root.basePage();
    // As a child of the connect page the dialog would be destroyed with it if the page were
    // rebuilt. open() returns at once, unlike exec(), so the test can go on notifying.
    auto dialog = new QDialog(connectPage);
    dialog->open();
    testing::stateOf(*controller).isSearching = true;
    controller->notify();
    testing::stateOf(*controller).isSearching = false;
    controller->notify();
    // Checked before the dialog is touched: if the page had been replaced, this ends the test
    // before the next line could use a dialog deleted along with it.
    QCOMPARE(root.basePage(), connectPage.data());
    QVERIFY(dialog->isVisible());

    // pairing: connect → loading → home, each a new page
    testing::stateOf(*controller).isLoading = true;
    controller->notify();
    QCOMPARE(root.basePageName(), QStringLiteral("loading"));
    testing::stateOf(*controller).isLoading = false;
    testing::stateOf(*controller).pairedTv = somePairing();
    controller->notify();
    QCOMPARE(root.basePageName(), QStringLiteral("home"));
    QTRY_VERIFY(connectPage.isNull()); // the old page is gone, not hidden
    QCOMPARE(root.count(), 1);
}

void UiShellTest::pushedPagesStayAboveBase()
{
    auto controller = makeController();
    // Written before the root exists, so the root starts on the home page without a notify() and
    // there is no loading page to wait for.
    testing::stateOf(*controller).isLoading = false;
    testing::stateOf(*controller).pairedTv = somePairing();
    TvCompanionApp root(controller.get(), BuildKind::Desktop);
    root.resize(900, 600);
    root.show();
    // Good only until the pairing is reset below: the connect page then takes this one's place, so
    // later checks ask root.basePage() again.
    QWidget *home = root.basePage();
    QCOMPARE(root.basePageName(), QStringLiteral("home"));

    QPointer<QWidget> page = createTextSendScreen(controller.get());
    QVERIFY(openPage(home, page));
    QCOMPARE(root.currentWidget(), page.data());

    // A message arrives while the page is open: the page stays as it was, on top.
    testing::stateOf(*controller).notice = QStringLiteral("Dosya aktarımı tamamlandı.");
    controller->notify();
    QCOMPARE(root.currentWidget(), page.data());
    QCOMPARE(root.pushedPages(), 1);

    // The base page under it still follows the rules.
    testing::stateOf(*controller).pairedTv.reset();
    controller->notify();
    QCOMPARE(root.basePageName(), QStringLiteral("connect"));
    QCOMPARE(root.currentWidget(), page.data());
    // The new base must go in at the bottom: with one page pushed, the connect page is at index 0
    // and the open page stays current above it.
    QCOMPARE(root.indexOf(root.basePage()), 0);

    // The back control closes it and uncovers the current base page.
    auto back = page->findChild<QAbstractButton *>(QStringLiteral("back"));
    QVERIFY(back);
    back->click();
    QCOMPARE(root.pushedPages(), 0);
    QCOMPARE(root.currentWidget(), root.basePage());
    QTRY_VERIFY(page.isNull());
}

void UiShellTest::messageBanner_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("shown");
    // Zero stands for no banner at all; messageBanner() derives the expected visibility from it.
    QTest::addColumn<QRgb>("tint");

    // A null string means that the message is not set: messageBanner() tests isNull() and then
    // leaves that part of the state alone.
    const QString none;
    QTest::newRow("neither") << none << none << none << QRgb(0);
    QTest::newRow("notice") << none << QStringLiteral("Salon bağlandı.") << QStringLiteral("Salon bağlandı.")
                            << palette::noticeTint;
    QTest::newRow("error") << QStringLiteral("TV aranamadı: Bad state: kapalı") << none
                           << QStringLiteral("TV aranamadı: Bad state: kapalı") << palette::errorTint;
    QTest::newRow("error hides notice") << QStringLiteral("FormatException: kod") << QStringLiteral("Gönderiliyor…")
                                        << QStringLiteral("FormatException: kod") << palette::errorTint;
    QTest::newRow("empty notice is still a message")
        << none << QStringLiteral("") << QStringLiteral("") << palette::noticeTint;
}

void UiShellTest::messageBanner()
{
    QFETCH(QString, error);
    QFETCH(QString, notice);
    QFETCH(QString, shown);
    QFETCH(QRgb, tint);

    auto controller = makeController();
    QWidget page;
    auto column = new QVBoxLayout(&page);
    auto area = new MessageArea(controller.get(), &page);
    column->addWidget(area);
    // The stretch takes the spare height, so the area is not pulled taller than it asks to be.
    column->addStretch(1);
    page.resize(600, 300);
    // isVisible() is true only when the parents are visible too, so the page has to be shown
    // before the check below can mean anything.
    page.show();

    if (!error.isNull())
        testing::stateOf(*controller).error = error;
    if (!notice.isNull())
        testing::stateOf(*controller).notice = notice;
    controller->notify();

    QCOMPARE(area->isVisible(), tint != 0);
    if (tint == 0)
        return;
    QCOMPARE(area->shownText(), shown);
    // The drawn banner, sampled inside its rounded edge.
    const QImage image = area->grab().toImage();
    // Column 6 at half height is inside the rounded edge. QColor built from a pixel ignores alpha
    // and counts as opaque, while fromRgba() keeps it, so the two can be equal only if the
    // palette's tints are fully opaque.
    QCOMPARE(QColor(image.pixel(6, image.height() / 2)), QColor::fromRgba(tint));
    auto close = area->findChild<QPushButton *>();
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Kapat"));
}

void UiShellTest::closeClearsBothMessages()
{
    auto controller = makeController();
    QWidget page;
    auto column = new QVBoxLayout(&page);
    auto area = new MessageArea(controller.get(), &page);
    column->addWidget(area);
    page.show();
    testing::stateOf(*controller).error = QStringLiteral("hata");
    testing::stateOf(*controller).notice = QStringLiteral("bilgi");
    controller->notify();
    QVERIFY(area->isVisible());

    // Attached after the notify() above, so it counts the click alone: both messages must go in a
    // single change, not one each.
    QSignalSpy changed(controller.get(), &AppController::changed);
    area->findChild<QPushButton *>()->click();
    QCOMPARE(changed.count(), 1);
    QVERIFY(!controller->error());
    QVERIFY(!controller->notice()); // the hidden notice does not surface
    QVERIFY(!area->isVisible());
}

void UiShellTest::everyTextHasGlyphs()
{
    // The loading screen and the companion's shared parts.
    auto controller = makeController();
    testing::stateOf(*controller).error = QStringLiteral("TV aranamadı: ĞÜŞİÖÇ ğüşıöç ’ … •");
    QWidget companion;
    auto column = new QVBoxLayout(&companion);
    column->addWidget(new AppLoadingScreen(&companion));
    column->addWidget(new MessageArea(controller.get(), &companion));
    TvDevice device = somePairing().device;
    device.name = QStringLiteral("Çalışma odası");
    column->addWidget(new DeviceTile(device, {}, &companion));
    column->addWidget(new FeatureScaffold(QStringLiteral("Metin & link"), new QWidget, &companion));
    QStringList missing = uncoveredText(&companion);

    // The receiver's pairing layout with an event line, its failure layout,
    // the mirroring pill and the disclosure.
    auto storage = std::make_shared<MemorySecureStorage>();
    // The storage is kept in a variable because the server made further down is given the same
    // one.
    auto television = std::make_unique<AppController>(std::make_unique<PlatformBridge>(), storage);
    testing::stateOf(*television).isLoading = false;
    testing::stateOf(*television).isTelevision = true;
    TvReceiverScreen failed(television.get());
    testing::stateOf(*television).error = QStringLiteral("Bad state: alıcı");
    failed.refresh();
    missing += uncoveredText(&failed);

    // Without this the next screen could choose its failure layout again, and the receiver's texts
    // would go unchecked.
    testing::stateOf(*television).error.reset();
    ControllerTestHook::server(*television) = testing::plainTvServer(storage);
    // Port 0 lets the system pick a free port, so the test does not clash with a running receiver.
    // It has to be set before start() binds.
    television->server()->setPorts(0, 0);
    // start() is a coroutine; waitFor() runs an event loop until it has finished, so the server is
    // up before the screen is built.
    QCoro::waitFor(television->server()->start());
    testing::stateOf(*television).lastEvent = ReceiverEvent{ReceiverEventType::file, QStringLiteral("şarkı.mp3")};
    TvReceiverScreen receiver(television.get());
    // Guards the check that follows: a screen showing another layout could pass it without the
    // pairing texts having been looked at.
    QCOMPARE(receiver.face(), TvReceiverScreen::Face::receiver);
    missing += uncoveredText(&receiver);
    StatusPill pill(icons::castConnected, QStringLiteral("Yansıtılıyor"));
    missing += uncoveredText(&pill);

    receiver.show();
    receiver.findChild<QPushButton *>(QStringLiteral("enableRemote"))->click();
    QDialog *dialog = nullptr;
    // The assignment is part of the condition, so the search is repeated while events run until
    // the dialog exists.
    QTRY_VERIFY((dialog = receiver.findChild<QDialog *>()));
    missing += uncoveredText(dialog);
    dialog->reject();

    // Gaps from all the parts are collected and checked once, so one failed run lists every one of
    // them.
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

// A screen reader walks a page by the child count it read, then asks for
// each child; the page may have got shorter in between, hiding the scroll
// bar. Asking for a child that is gone must give nothing, not a crash.
void UiShellTest::scrollAreaChildrenForAReader()
{
    QWidget page;
    page.resize(400, 300);
    auto [scroll, column] = makeScrollColumn(&page, 360);
    scroll->resize(400, 300);
    auto tall = new QWidget;
    // 2000 pixels of content in a view 300 high forces the vertical bar to appear; the 10 set
    // later fits and makes it go.
    tall->setFixedHeight(2000);
    column->addWidget(tall);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    QAccessibleInterface *area = QAccessible::queryAccessibleInterface(scroll);
    QVERIFY(area);
    QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
    const int counted = area->childCount();
    QCOMPARE(counted, 2); // the viewport and the vertical bar
    for (int i = 0; i < counted; ++i) {
        QAccessibleInterface *part = area->child(i);
        QVERIFY(part);
        // Index and child must agree both ways, since a reader also asks a part for its place
        // among its siblings.
        QCOMPARE(area->indexOfChild(part), i);
    }

    tall->setFixedHeight(10);
    QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
    QCOMPARE(area->childCount(), 1);
    QVERIFY(area->child(0));
    // With counted at 2 the indexes are 1, 2, 1002 and -1. The first is the place the bar had,
    // which a reader still holding the old count would ask for.
    for (int index : {counted - 1, counted, counted + 1000, -1})
        QVERIFY2(!area->child(index), qPrintable(QString::number(index)));
}

// QTEST_MAIN creates the QApplication that widgets need. The last test may be defined after it,
// since slots are found through the class's meta-object and not by their place here.
QTEST_MAIN(UiShellTest)
void UiShellTest::textLabelMeasuresWhatItShows()
{
    // Sizes are kept between layout passes: each must follow the text, the
    // wrapping and the width asked, never an earlier one.
    TextLabel label(QStringLiteral("Kısa"), TextStyle::bodyMedium(), Qt::black);
    // Kept to the end of the test, where the same text without wrapping must give exactly this
    // size again.
    const QSize shortHint = label.sizeHint();
    label.setText(QStringLiteral("Kısa değil, epeyce uzun bir satır: Çalışma odası TV’si"));
    const QSize longHint = label.sizeHint();
    // The new text has 54 characters against 4, so a factor of three leaves room for differing
    // letter widths, while a size left over from the old text would give a factor of one.
    QVERIFY2(longHint.width() > 3 * shortHint.width(),
             qPrintable(QStringLiteral("%1 after %2").arg(longHint.width()).arg(shortHint.width())));
    QCOMPARE(longHint.height(), shortHint.height());

    label.setWordWrap(true);
    // 10000 pixels is far more than the text needs, so this is the height of a single line and the
    // unit for the checks below.
    const int oneLine = label.heightForWidth(10000);
    const int narrow = label.heightForWidth(60);
    QVERIFY2(narrow >= 3 * oneLine,
             qPrintable(QStringLiteral("%1 at 60 px, %2 at full width").arg(narrow).arg(oneLine)));
    QCOMPARE(label.heightForWidth(10000), oneLine); // asked again after another width
    label.setText(QStringLiteral("Kısa"));
    // The width of 60 was already asked for with the long text, so a height remembered by width
    // alone would come back here as three lines or more.
    QCOMPARE(label.heightForWidth(60), oneLine);
    label.setWordWrap(false);
    QCOMPARE(label.sizeHint(), shortHint);
}

#include "tst_ui_shell.moc"
