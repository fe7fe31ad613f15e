// The television's screen against a real receiver server: the event line,
// the pairing code and a QR code that zbarimg reads back, the remote-access
// disclosure's calls to the platform, and the choice of layout.
#include "app_controller.h"
#include "domain/receiver_event.h"
#include "receiver/device_identity.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"
#include "receiver/phone_listener.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"
#include "support/controller_test_hook.h"
#include "support/tv_server.h"
#include "ui/components/qr_code_view.h"
#include "ui/components/status_pill.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"
#include "ui/tv/media_stage.h"
#include "ui/tv/tv_receiver_screen.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What zbarimg reads from `image`, or an empty text when it finds no code.
QString decodeWithZbar(const QImage &image, const QString &folder)
{
    const QString path = folder + QStringLiteral("/code.png");
    // zbar reads luminance; the card behind the code is white, so compose the
    // transparent parts onto white as the screen does.
    QImage onWhite(image.size(), QImage::Format_RGB32);
    onWhite.fill(Qt::white);
    QPainter(&onWhite).drawImage(0, 0, image);
    if (!onWhite.save(path))
        return QStringLiteral("<could not save>");
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(60000))
        return QStringLiteral("<zbarimg did not finish>");
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

TextLabel *labelNamed(QWidget *root, const char *name)
{
    return root->findChild<TextLabel *>(QString::fromLatin1(name));
}

} // namespace

class TvReceiverScreenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void receiverMessage_data();
    void receiverMessage();
    void eventLineFollowsLastEvent();
    void codeAndQrComeFromServer();
    void pairingClosedLine();
    void qrDecodesBack_data();
    void qrDecodesBack();
    void disclosureCallsPlatformOnlyOnYes_data();
    void disclosureCallsPlatformOnlyOnYes();
    void layoutChoice_data();
    void layoutChoice();
    void mirroringLayoutFitsFrame();
    void phonesPhotoIsShown();
    void aLaterSendIsNotJoinedToTheRunBefore();

private:
    QTemporaryDir m_home;
    std::shared_ptr<MemorySecureStorage> m_storage = std::make_shared<MemorySecureStorage>();
    std::unique_ptr<AppController> m_controller;
    std::unique_ptr<TvReceiverScreen> m_screen;
};

void TvReceiverScreenTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
    applyAppTheme(*qApp);

    // A started receiver as the controller holds it after a good start-up,
    // on ports the system picks.
    m_controller = std::make_unique<AppController>(std::make_unique<PlatformBridge>(), m_storage);
    testing::stateOf(*m_controller).isLoading = false;
    testing::stateOf(*m_controller).isTelevision = true;
    ControllerTestHook::server(*m_controller) = testing::plainTvServer(m_storage);
    m_controller->server()->setPorts(0, 0);
    QCoro::waitFor(m_controller->server()->start());
    // The phone page's listener lives under the server, as start-up leaves it.
    new PhoneListener(m_controller->server());

    m_screen = std::make_unique<TvReceiverScreen>(m_controller.get());
    m_screen->resize(1280, 720);
    m_screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_screen.get()));
}

void TvReceiverScreenTest::receiverMessage_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");

    QTest::newRow("paired") << "paired"
                            << "Ayşe’nin telefonu"
                            << "Ayşe’nin telefonu bağlandı";
    QTest::newRow("paired, no client name") << "paired"
                                            << "Yeni cihaz"
                                            << "Yeni cihaz bağlandı";
    QTest::newRow("file") << "file"
                          << "Tatil/çocuklar.jpg"
                          << "Tatil/çocuklar.jpg alındı";
    QTest::newRow("text") << "text"
                          << "https://örnek.com.tr"
                          << "Metin alındı: https://örnek.com.tr";
    QTest::newRow("text, empty") << "text"
                                 << ""
                                 << "Metin alındı: ";
    QTest::newRow("remote") << "remote"
                            << "volumeUp"
                            << "Kumanda: volumeUp";
    QTest::newRow("mirror started") << "mirror"
                                    << "Ekran yansıtılıyor"
                                    << "Ekran yansıtılıyor";
    QTest::newRow("mirror stopped") << "mirror"
                                    << "Yansıtma durduruldu"
                                    << "Yansıtma durduruldu";
    // No line: the name is no type's.
    QTest::newRow("unknown type") << "update"
                                  << "Sürüm 2" << QString();
    QTest::newRow("type is case-sensitive") << "Paired"
                                            << "Ali" << QString();
}

void TvReceiverScreenTest::receiverMessage()
{
    QFETCH(QString, type);
    QFETCH(QString, message);
    QFETCH(QString, line);
    // Types travel by name; a name that is not exactly one of theirs is no
    // event at all, so nothing can be worded as a known one by mistake.
    const std::optional<ReceiverEventType> kind = receiverEventTypeFromName(type);
    if (line.isNull()) {
        QCOMPARE(kind, std::nullopt);
        return;
    }
    QVERIFY(kind);
    QCOMPARE(receiverEventTypeName(*kind), type);
    QCOMPARE(TvReceiverScreen::_receiverMessage(ReceiverEvent{*kind, message}), line);
}

void TvReceiverScreenTest::eventLineFollowsLastEvent()
{
    testing::stateOf(*m_controller).lastEvent.reset();
    m_screen->refresh();
    TextLabel *line = labelNamed(m_screen.get(), "eventLine");
    QVERIFY(line);
    // The line follows at its pace: the last event is shown within it.
    const int pace = TvReceiverScreen::kEventLinePaceMs + 200;
    // Before any event the column ends with the button: no empty line, no gap.
    QTRY_VERIFY_WITH_TIMEOUT(!line->isVisibleTo(m_screen.get()), pace);
    auto button = m_screen->findChild<QPushButton *>(QStringLiteral("enableRemote"));
    QCOMPARE(button->text(), QStringLiteral("Kumandayı etkinleştir"));

    testing::stateOf(*m_controller).lastEvent = ReceiverEvent{ReceiverEventType::text, QString()};
    m_controller->notify(); // the screen alone follows no signal; the root refreshes it
    m_screen->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(line->isVisibleTo(m_screen.get()), pace);
    QCOMPARE(line->text(), QStringLiteral("Metin alındı: "));
    QCOMPARE(line->colour(), QColor::fromRgba(palette::mint));
    QCOMPARE(line->textStyle().pixelSize, 18);
    QCOMPARE(line->textStyle().weight, 700);
    auto top = [&](QWidget *w) { return w->mapTo(m_screen.get(), QPoint(0, 0)).y(); };
    QTRY_COMPARE(top(line), top(button) + button->height() + 24);

    testing::stateOf(*m_controller).lastEvent = ReceiverEvent{ReceiverEventType::file, QStringLiteral("a.txt")};
    m_screen->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("a.txt alındı"), pace);

    // A folder's files, arriving faster than the pace: the line does not
    // take each of them (at most the first), and ends on the last.
    for (int i = 1; i <= 50; ++i) {
        testing::stateOf(*m_controller).lastEvent =
            ReceiverEvent{ReceiverEventType::file, QStringLiteral("f%1.bin").arg(i)};
        m_screen->refresh();
    }
    QVERIFY(line->text() == QStringLiteral("a.txt alındı") || line->text() == QStringLiteral("f1.bin alındı"));
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("f50.bin alındı"), pace);
    // An event after a quiet spell is shown at once.
    QTest::qWait(TvReceiverScreen::kEventLinePaceMs + 50);
    testing::stateOf(*m_controller).lastEvent = ReceiverEvent{ReceiverEventType::file, QStringLiteral("b.txt")};
    m_screen->refresh();
    QCOMPARE(line->text(), QStringLiteral("b.txt alındı"));
}

void TvReceiverScreenTest::codeAndQrComeFromServer()
{
    m_screen->refresh();
    QCOMPARE(m_screen->face(), TvReceiverScreen::Face::receiver);
    const QString code = m_controller->server()->pairCode();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
    QCOMPARE(labelNamed(m_screen.get(), "pairCode")->text(), code);
    // A screen reader reads the code digit by digit, and its text as drawn.
    QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(labelNamed(m_screen.get(), "pairCode"));
    QVERIFY(spoken);
    QCOMPARE(spoken->role(), QAccessible::StaticText);
    QStringList digits;
    for (const QChar digit : code)
        digits << QString(digit);
    QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("Eşleştirme kodu: ") + digits.join(QLatin1Char(' ')));
    QVERIFY(spoken->textInterface());
    QCOMPARE(spoken->textInterface()->text(0, spoken->textInterface()->characterCount()), code);

    const QString payload = QCoro::waitFor(m_controller->server()->pairingQrPayload());
    auto qr = m_screen->findChild<QrCodeView *>();
    QTRY_COMPARE(qr->payload(), std::optional<QString>(payload));
    QVERIFY(qr->isVisibleTo(m_screen.get()));
    // Under the code, in small type, the address the QR code carries: what a
    // companion types when its search finds nothing.
    const Json device = Json::parse(payload.toStdString())["device"];
    QCOMPARE(labelNamed(m_screen.get(), "tvAddress")->text(), qs(device["host"].get<std::string>()));
    QVERIFY(labelNamed(m_screen.get(), "tvAddress")->isVisibleTo(m_screen.get()));

    // Read back from the whole screen, as a phone's camera would.
    QCOMPARE(decodeWithZbar(m_screen->grab().toImage(), m_home.path()), payload);
}

// While wrong codes keep pairing closed the card says so under the code, and
// the line goes when pairing opens again by itself.
void TvReceiverScreenTest::pairingClosedLine()
{
    PairingState &pairing = m_controller->server()->pairingState();
    PairingState::Clock::time_point now = PairingState::Clock::now();
    pairing.setClock([&now] { return now; });
    m_screen->refresh();
    TextLabel *line = labelNamed(m_screen.get(), "pairingClosed");
    QVERIFY(line);
    QVERIFY(!line->isVisibleTo(m_screen.get()));

    for (int n = 0; n < PairingState::kWrongCodeBudget; ++n)
        pairing.attempt(QStringLiteral("10.0.0.%1").arg(n + 1), QStringLiteral("1"));
    QVERIFY(m_controller->server()->pairingClosed());
    m_screen->refresh();
    QVERIFY(line->isVisibleTo(m_screen.get()));
    QCOMPARE(line->text(), QStringLiteral("Çok fazla yanlış kod denendi; eşleştirme kısa bir süre kapalı."));
    // The code stays on screen all the same.
    QCOMPARE(labelNamed(m_screen.get(), "pairCode")->text(), m_controller->server()->pairCode());

    now = *pairing.reopensAt();
    m_screen->refresh();
    QVERIFY(!line->isVisibleTo(m_screen.get()));
    pairing.setClock({});
}

void TvReceiverScreenTest::qrDecodesBack_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("version"); // the smallest that holds it at level L

    QTest::newRow("short") << QStringLiteral("PIRVE") << 1;
    // 54 bytes of UTF-8: one more than version 3 holds.
    QTest::newRow("turkish utf-8") << QStringLiteral("{\"name\":\"Çalışma odası ĞÜŞİÖÇ ğüşıöç\"}") << 4;
    // 576 bytes: version 16 holds 586.
    QTest::newRow("a long device description")
        << QStringLiteral("{\"v\":1,\"device\":{\"id\":\"%1\",\"note\":\"%2\"}}")
               .arg(QString(40, QLatin1Char('x')), QString(500, QLatin1Char('7')))
        << 16;
}

void TvReceiverScreenTest::qrDecodesBack()
{
    QFETCH(QString, payload);
    QFETCH(int, version);
    QrCodeView view;
    QImage empty(view.size(), QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    view.render(&empty, QPoint(), QRegion(), QWidget::DrawChildren);
    QCOMPARE(empty.pixelColor(125, 125).alpha(), 0); // nothing before a payload

    view.setPayload(payload);
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QCOMPARE(decodeWithZbar(image, m_home.path()), payload);

    // Nothing is drawn into the margin.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const bool margin = x < QrCodeView::kMargin || y < QrCodeView::kMargin
                                || x >= QrCodeView::kSide - QrCodeView::kMargin
                                || y >= QrCodeView::kSide - QrCodeView::kMargin;
            if (margin && image.pixelColor(x, y).alpha() != 0)
                QFAIL(qPrintable(QStringLiteral("drawn into the margin at %1,%2").arg(x).arg(y)));
        }
    }
    // At each module's centre: light modules transparent, dark ones black,
    // except the three finder patterns, which are ink.
    const int modules = view.modules();
    const qreal unit = qreal(QrCodeView::kSide - 2 * QrCodeView::kMargin) / modules;
    int inkModules = 0;
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            const QColor c = image.pixelColor(int(QrCodeView::kMargin + (x + 0.5) * unit),
                                              int(QrCodeView::kMargin + (y + 0.5) * unit));
            if (c.alpha() == 0)
                continue;
            const bool finder = (x < 7 && y < 7) || (x >= modules - 7 && y < 7) || (x < 7 && y >= modules - 7);
            QCOMPARE(c, finder ? QColor::fromRgba(palette::ink) : QColor(Qt::black));
            inkModules += finder;
        }
    }
    QCOMPARE(inkModules, 3 * (24 + 9)); // each finder: a 7×7 ring and a 3×3 centre

    QCOMPARE(modules, 17 + 4 * version);
    // The level sits in the format bits beside the top-left finder: modules
    // (0, 8) and (1, 8) are both dark for L (after the format mask).
    auto dark = [&](int x, int y) {
        return image
                   .pixelColor(int(QrCodeView::kMargin + (x + 0.5) * unit), int(QrCodeView::kMargin + (y + 0.5) * unit))
                   .alpha()
               != 0;
    };
    QVERIFY(dark(0, 8) && dark(1, 8));
}

void TvReceiverScreenTest::disclosureCallsPlatformOnlyOnYes_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("nativeSide");
    QTest::addColumn<int>("calls");

    QTest::newRow("yes") << "yes" << true << 1;
    QTest::newRow("no") << "no" << true << 0;
    QTest::newRow("dismissed with Escape") << "escape" << true << 0;
    // A remote's back key arrives as Back, which QDialog does not take as cancel.
    QTest::newRow("dismissed with the remote's Back") << "back" << true << 0;
    QTest::newRow("window closed") << "close" << true << 0;
    // The failure of the call is not shown and does not escape.
    QTest::newRow("yes, no native side") << "yes" << false << 1;
    // A television's remote: select (Enter) opens, right moves to the
    // second button, select accepts.
    QTest::newRow("yes by remote keys") << "keys" << true << 1;
}

void TvReceiverScreenTest::disclosureCallsPlatformOnlyOnYes()
{
    QFETCH(QString, outcome);
    QFETCH(bool, nativeSide);
    QFETCH(int, calls);

    MethodChannel &channel = m_controller->bridge()->channel();
    int handled = 0;
    QVariant arguments = QStringLiteral("untouched");
    if (nativeSide) {
        channel.setMethodHandler(QStringLiteral("openAccessibilitySettings"),
                                 [&](QVariant args) -> QCoro::Task<QVariant> {
                                     ++handled;
                                     arguments = args;
                                     co_return QVariant();
                                 });
    } else {
        channel.setMethodHandler(QStringLiteral("openAccessibilitySettings"), nullptr);
    }
    const int sentBefore = channel.callsSent();

    m_screen->refresh();
    auto opener = m_screen->findChild<QPushButton *>(QStringLiteral("enableRemote"));
    if (outcome == QLatin1String("keys"))
        QTest::keyClick(opener, Qt::Key_Return);
    else
        opener->click();
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = m_screen->findChild<QDialog *>()));
    QTRY_VERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Kumanda erişimi"));
    QStringList texts;
    for (TextLabel *label : dialog->findChildren<TextLabel *>())
        texts << label->text();
    QVERIFY(texts.contains(QStringLiteral("Kumanda erişimi")));
    QVERIFY(texts.contains(QStringLiteral(
        "Pirve, yön tuşları, seç, geri, ana ekran, ses ve medya komutlarını uygulayabilmek için Android "
        "Erişilebilirlik hizmetini kullanır. Ekrandaki odaklanabilir öğeleri yalnızca komutu yerine getirmek için "
        "işler; yazdığınız metinleri, parolaları veya ekran içeriğini toplamaz ve sunucuya göndermez. Yalnızca bu TV "
        "ile eşleştirdiğiniz cihazlardan gelen komutlar kabul edilir.")));
    QStringList buttons;
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        buttons << button->text();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Şimdi değil"), QStringLiteral("Anladım, ayarları aç")}));
    QCOMPARE(channel.callsSent(), sentBefore); // nothing before the answer

    auto buttonLabelled = [&](const QString &text) {
        for (QPushButton *button : dialog->findChildren<QPushButton *>())
            if (button->text() == text)
                return button;
        return static_cast<QPushButton *>(nullptr);
    };
    if (outcome == QLatin1String("yes"))
        QTest::mouseClick(buttonLabelled(QStringLiteral("Anladım, ayarları aç")), Qt::LeftButton);
    else if (outcome == QLatin1String("no"))
        QTest::mouseClick(buttonLabelled(QStringLiteral("Şimdi değil")), Qt::LeftButton);
    else if (outcome == QLatin1String("escape"))
        QTest::keyClick(dialog, Qt::Key_Escape);
    else if (outcome == QLatin1String("back"))
        QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Back);
    else if (outcome == QLatin1String("keys")) {
        dialog->activateWindow();
        QTRY_VERIFY(dialog->focusWidget());
        QCOMPARE(qobject_cast<QPushButton *>(dialog->focusWidget())->text(), QStringLiteral("Şimdi değil"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Right);
        QCOMPARE(qobject_cast<QPushButton *>(dialog->focusWidget())->text(), QStringLiteral("Anladım, ayarları aç"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    } else
        dialog->close();

    QTRY_VERIFY(!m_screen->findChild<QDialog *>()); // closed and gone
    QCOMPARE(channel.callsSent() - sentBefore, calls);
    QCOMPARE(handled, nativeSide ? calls : 0);
    if (handled)
        QVERIFY(!arguments.isValid()); // the method takes no arguments
    // The screen is left as it was.
    QCOMPARE(m_screen->face(), TvReceiverScreen::Face::receiver);
    QVERIFY(m_screen->findChild<QPushButton *>(QStringLiteral("enableRemote"))->isEnabled());
    // The remote's keys go back to the page's button.
    QTRY_COMPARE(QApplication::focusWidget(), m_screen->findChild<QPushButton *>(QStringLiteral("enableRemote")));
    channel.setMethodHandler(QStringLiteral("openAccessibilitySettings"), nullptr);
}

void TvReceiverScreenTest::layoutChoice_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("mirror");
    QTest::addColumn<QString>("error");
    QTest::addColumn<TvReceiverScreen::Face>("face");

    QTest::newRow("no mirror") << true << false << QString() << TvReceiverScreen::Face::receiver;
    QTest::newRow("mirror, not mirroring") << true << true << QString() << TvReceiverScreen::Face::receiver;
    // Start-up that failed before the server existed, or part-way through it.
    QTest::newRow("no server") << false << true << QStringLiteral("Bad state: renderer")
                               << TvReceiverScreen::Face::failure;
    QTest::newRow("server start failed") << true << true << QStringLiteral("The address is protected")
                                         << TvReceiverScreen::Face::failure;
}

void TvReceiverScreenTest::layoutChoice()
{
    QFETCH(bool, server);
    QFETCH(bool, mirror);
    QFETCH(QString, error);
    QFETCH(TvReceiverScreen::Face, face);

    AppController controller(std::make_unique<PlatformBridge>(), m_storage);
    testing::stateOf(controller).isLoading = false;
    testing::stateOf(controller).isTelevision = true;
    if (mirror) {
        ControllerTestHook::mirror(controller) = std::make_unique<MirrorReceiverService>();
        QCoro::waitFor(controller.mirror()->initialize());
    }
    if (!error.isNull())
        testing::stateOf(controller).error = error;
    // Borrow the started server for the row.
    if (server)
        ControllerTestHook::server(controller) = std::move(ControllerTestHook::server(*m_controller));
    {
        TvReceiverScreen screen(&controller);
        screen.resize(1280, 720);
        QCOMPARE(screen.face(), face);
        if (face == TvReceiverScreen::Face::failure) {
            // The failure says what went wrong, and shows no code to pair with.
            QCOMPARE(labelNamed(&screen, "failureDetail")->text(), error);
            QVERIFY(!labelNamed(&screen, "pairCode"));
        }
    }
    if (server)
        ControllerTestHook::server(*m_controller) = std::move(ControllerTestHook::server(controller));
}

void TvReceiverScreenTest::mirroringLayoutFitsFrame()
{
    // A 4:3 frame on a 16:9 screen: bars left and right, picture not flipped.
    VideoRenderer renderer;
    renderer.setHasSource(true);
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(QColor(200, 40, 40));
    QPainter(&frame).fillRect(320, 0, 320, 480, QColor(40, 40, 200));
    renderer.presentFrame(frame);

    MirroringLayout layout(&renderer);
    layout.resize(1280, 720);
    layout.show();
    QVERIFY(QTest::qWaitForWindowExposed(&layout));
    const QImage shot = layout.grab().toImage();
    QCOMPARE(QColor(shot.pixel(100, 600)), QColor(Qt::black));   // left bar
    QCOMPARE(QColor(shot.pixel(1180, 600)), QColor(Qt::black));  // right bar
    QCOMPARE(QColor(shot.pixel(200, 600)), QColor(200, 40, 40)); // left half stays left
    QCOMPARE(QColor(shot.pixel(1000, 600)), QColor(40, 40, 200));
    const QRect pill = layout.pill()->geometry();
    QCOMPARE(pill.top(), 28);
    QCOMPARE(layout.width() - (pill.right() + 1), 32);
    QCOMPARE(layout.pill()->label(), QStringLiteral("Yansıtılıyor"));

    // A new frame of another shape re-fits at once.
    renderer.presentFrame(QImage(1920, 1080, QImage::Format_RGB32));
    QCOMPARE(layout.findChild<MirrorView *>()->frameRect(), QRect(0, 0, 1280, 720));

    const QString screenshots = qEnvironmentVariable("PIRVE_SCREENSHOT_DIR");
    if (!screenshots.isEmpty()) {
        renderer.presentFrame(frame);
        layout.grab().save(screenshots + QStringLiteral("/mirroring.png"));
    }
}

// A photo that arrives from a phone is shown like one from a companion: the
// phone listener's "file" event reaches the screen's media pages too.
void TvReceiverScreenTest::phonesPhotoIsShown()
{
    m_screen->refresh();
    QCOMPARE(m_screen->face(), TvReceiverScreen::Face::receiver);
    const QString folder = m_home.path() + QStringLiteral("/Documents/Received");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/telefon.jpg");
    QImage photo(64, 48, QImage::Format_RGB32);
    photo.fill(QColor(0x20, 0x40, 0xd0));
    QVERIFY(photo.save(path, "JPEG"));

    PhoneListener *phones = m_controller->server()->findChild<PhoneListener *>();
    QVERIFY(phones);
    Q_EMIT phones->events(ReceiverEvent{ReceiverEventType::file, QStringLiteral("telefon.jpg"), path});
    QTRY_COMPARE(m_screen->face(), TvReceiverScreen::Face::media);
    QCOMPARE(m_screen->findChild<MediaStage *>()->page(), MediaStage::Page::photo);

    // Back leaves it, as for every photo.
    m_controller->handleReceiverEvent(ReceiverEvent{ReceiverEventType::remote, QStringLiteral("back")});
    QTRY_COMPARE(m_screen->face(), TvReceiverScreen::Face::receiver);
}

// A file joins the run being shown only if it was begun right after the
// one before it was written; the time the loop heard of that one does not
// count. A loop held up (a busy disk) reports both at once.
void TvReceiverScreenTest::aLaterSendIsNotJoinedToTheRunBefore()
{
    m_screen->refresh();
    const QString folder = m_home.path() + QStringLiteral("/Documents/Received");
    QVERIFY(QDir().mkpath(folder));
    QImage photo(64, 48, QImage::Format_RGB32);
    const auto store = [&](const QString &name, QColor colour) {
        photo.fill(colour);
        const QString path = folder + QLatin1Char('/') + name;
        return photo.save(path, "JPEG") ? path : QString();
    };
    const QString earlier = store(QStringLiteral("önce.jpg"), Qt::red);
    QVERIFY(!earlier.isEmpty());
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-10), QFileDevice::FileModificationTime));
    }
    QTest::qSleep(20); // the next file's birth lies after the first one's
    const QString later = store(QStringLiteral("sonra.jpg"), Qt::green);
    QVERIFY(!later.isEmpty());
    if (!QFileInfo(later).birthTime().isValid())
        QSKIP("this file system keeps no birth times");

    LocalTvServer *server = m_controller->server();
    MediaStage *stage = m_screen->findChild<MediaStage *>();
    Q_EMIT server->events(ReceiverEvent{ReceiverEventType::file, QStringLiteral("önce.jpg"), earlier});
    QTRY_COMPARE(stage->page(), MediaStage::Page::photo);
    QCOMPARE(stage->playlist().value(stage->playlistIndex()), earlier);
    Q_EMIT server->events(ReceiverEvent{ReceiverEventType::file, QStringLiteral("sonra.jpg"), later});
    // Shown at once, not as the next slide of the run before.
    QTRY_COMPARE_WITH_TIMEOUT(stage->playlist().value(stage->playlistIndex()), later, MediaStage::kSlideMs / 2);
    QCOMPARE(stage->page(), MediaStage::Page::photo);

    m_controller->handleReceiverEvent(ReceiverEvent{ReceiverEventType::remote, QStringLiteral("back")});
    QTRY_COMPARE(m_screen->face(), TvReceiverScreen::Face::receiver);
}

QTEST_MAIN(TvReceiverScreenTest)
#include "tst_receiver_screen.moc"
