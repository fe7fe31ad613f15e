/*
 * Shows the receiver role as a stack of full-screen faces and picks one from the controller's
 * state. refresh() asks for mirroring first, then for a failed start, then for media or pairing;
 * it builds a face when first needed, fills its widgets and ends in showFace(), which also settles
 * the keyboard focus. Two results can arrive after refresh() has returned: the QR payload that
 * requestPayload() awaits, and an event line held back by its timer. The remote button starts a
 * coroutine that shows the disclosure dialog and opens the accessibility settings on a yes.
 */
#include "ui/tv/tv_receiver_screen.h"

#include "app_controller.h"
#include "receiver/local_tv_server.h"
#include "receiver/mirror/mirror_service.h"
#include "receiver/phone_listener.h"
#include "services/platform_bridge.h"
#include "ui/components/app_mark.h"
#include "ui/components/qr_code_view.h"
#include "ui/components/rounded_surface.h"
#include "ui/components/status_pill.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"
#include "ui/tv/media_stage.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

// A plain widget filled with one colour.
class Backdrop : public QWidget {
public:
    Backdrop(QColor colour, QWidget *parent = nullptr) : QWidget(parent), m_colour(colour) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// A remote's select key arrives as Enter; let it press a button the way
// Space does.
class SelectKeyClicks : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true swallows the key press, so the button does not handle it a second time; other
    // keys and objects that are not buttons go on as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select) {
                if (auto button = qobject_cast<QAbstractButton *>(watched)) {
                    button->click();
                    return true;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The disclosure's answers; a dialog closed any other way (Escape, the
// window's close button) reports QDialog::Rejected, which means "no choice".
enum DisclosureChoice { kNoChoice = QDialog::Rejected, kYes = 1, kNo = 2 };

const QString kDisclosureBody = QStringLiteral(
    "Pirve, yön tuşları, seç, geri, ana ekran, ses ve medya komutlarını uygulayabilmek için Android Erişilebilirlik "
    "hizmetini kullanır. Ekrandaki odaklanabilir öğeleri yalnızca komutu yerine getirmek için işler; yazdığınız "
    "metinleri, parolaları veya ekran içeriğini toplamaz ve sunucuya göndermez. Yalnızca bu TV ile eşleştirdiğiniz "
    "cihazlardan gelen komutlar kabul edilir.");

// The answer leaves through QDialog::finished as a DisclosureChoice number. The dialog does not
// delete itself on closing; _showRemoteAccessDisclosure() does that once it has the answer.
class RemoteAccessDisclosure : public QDialog {
public:
    explicit RemoteAccessDisclosure(QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("RemoteAccessDisclosure"));
        setWindowTitle(QStringLiteral("Kumanda erişimi"));
        setModal(true);
        auto column = new QVBoxLayout(this);
        column->setContentsMargins(28, 28, 28, 22);
        column->setSpacing(0);
        column->addWidget(new TextLabel(QStringLiteral("Kumanda erişimi"), TextStyle::headlineSmall(),
                                        QColor::fromRgba(palette::ink), this));
        column->addSpacing(16);
        auto body = new TextLabel(kDisclosureBody, TextStyle::bodyMedium(), withOpacity(palette::ink, 0.78), this);
        body->setWordWrap(true);
        column->addWidget(body);
        column->addSpacing(24);
        auto actions = new QHBoxLayout;
        actions->setSpacing(8);
        actions->addStretch(1);
        auto later = new QPushButton(QStringLiteral("Şimdi değil"), this);
        later->setProperty("variant", QStringLiteral("text"));
        auto accept = new QPushButton(QStringLiteral("Anladım, ayarları aç"), this);
        actions->addWidget(later);
        actions->addWidget(accept);
        column->addLayout(actions);
        connect(later, &QPushButton::clicked, this, [this] { done(kNo); });
        connect(accept, &QPushButton::clicked, this, [this] { done(kYes); });

        // A rounded sheet of its own, without the window system's frame; the
        // body wraps, so the height follows from the width.
        setWindowFlag(Qt::FramelessWindowHint);
        const int width = 560;
        // Must follow the last widget added to the column, since the height is computed from its
        // contents, and come before the mask, which reads height().
        setFixedSize(width, column->totalHeightForWidth(width));
        QPainterPath outline;
        outline.addRoundedRect(QRectF(0, 0, width, height()), kRadius, kRadius);
        // The mask cuts off the corners outside the curve; paintEvent() draws its sheet with the
        // same radius, so both must go on using kRadius.
        setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette::paper));
        painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // A remote's back key arrives as Back (or Backspace); QDialog treats
        // only Escape as cancel. Closed this way the dialog made no choice.
        if (event->key() == Qt::Key_Back || event->key() == Qt::Key_Backspace) {
            reject();
            return;
        }
        QDialog::keyPressEvent(event);
    }

private:
    static constexpr qreal kRadius = 28;
};

} // namespace

// ---- mirroring -------------------------------------------------------------

MirrorView::MirrorView(VideoRenderer *renderer, QWidget *parent) : QWidget(parent), m_renderer(renderer)
{
    // Qt no longer clears the background before painting, so paintEvent() has to cover every pixel
    // itself, also when there is no frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(renderer, &VideoRenderer::frameChanged, this, qOverload<>(&QWidget::update));
}

// Scales the frame to the largest size that fits and centres it. A 960x1280 frame in a 1920x1080
// widget becomes 810x1080, with its left edge at (1920 - 810) / 2 = 555.
QRect MirrorView::frameRect() const
{
    const QImage &frame = m_renderer->currentFrame();
    if (frame.isNull())
        return QRect();
    const QSize fitted = frame.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void MirrorView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Painted before the test for a frame, so the widget is black until the first one arrives and
    // around those of another shape.
    painter.fillRect(rect(), Qt::black);
    const QImage &frame = m_renderer->currentFrame();
    if (frame.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(frameRect(), frame);
}

MirroringLayout::MirroringLayout(VideoRenderer *renderer, QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(false);
    m_view = new MirrorView(renderer, this);
    m_pill = new StatusPill(icons::castConnected, QStringLiteral("Yansıtılıyor"), this);
    m_pill->raise();
}

// There is no layout here because the pill overlaps the picture. Its right edge stays 32 from the
// widget's: at a width of 1920, a pill 180 wide starts at 1708.
void MirroringLayout::resizeEvent(QResizeEvent *)
{
    m_view->setGeometry(rect());
    const QSize pill = m_pill->sizeHint();
    m_pill->setGeometry(width() - 32 - pill.width(), 28, pill.width(), pill.height());
}

// ---- the screen ------------------------------------------------------------

TvReceiverScreen::TvReceiverScreen(AppController *controller, QWidget *parent)
    : BasePage(parent),
      m_controller(controller),
      m_faces(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("TvReceiverScreen"));
    m_faces->setContentsMargins(0, 0, 0, 0);
    m_eventPace.setSingleShot(true);
    connect(&m_eventPace, &QTimer::timeout, this, &TvReceiverScreen::applyEventLine);
    // Comes last, since it adds the first face to m_faces and may need the event timer already
    // connected.
    refresh();
}

QString TvReceiverScreen::_receiverMessage(const ReceiverEvent &event)
{
    switch (event.type) {
    case ReceiverEventType::paired:
        return event.message + QStringLiteral(" bağlandı");
    case ReceiverEventType::file:
        return event.message + QStringLiteral(" alındı");
    case ReceiverEventType::text:
        return QStringLiteral("Metin alındı: ") + event.message;
    case ReceiverEventType::remote:
        return QStringLiteral("Kumanda: ") + event.message;
    case ReceiverEventType::mirror:
        // Mirror events have no wording of their own; their message is returned as it came.
        break;
    }
    return event.message;
}

QCoro::Task<> TvReceiverScreen::_showRemoteAccessDisclosure(QWidget *context, AppController *controller)
{
    auto dialog = new RemoteAccessDisclosure(context);
    // open() returns at once, so the event loop keeps running and the coroutine waits for finished
    // instead of blocking the screen.
    dialog->open();
    // The page may be destroyed while the dialog waits for an answer; the guarded pointer then
    // turns null and the focus step is skipped.
    QPointer<QWidget> page(context);
    const int choice = co_await qCoro(dialog, &QDialog::finished);
    dialog->deleteLater();
    // The remote's keys go back to the page: without a window manager
    // nobody hands the keyboard back to the main window.
    if (page) {
        page->window()->activateWindow();
        if (auto screen = qobject_cast<TvReceiverScreen *>(page.data()))
            screen->focusRemoteButton();
    }
    // kNo and kNoChoice both end here; only the accept button leads on to the settings.
    if (choice != kYes)
        co_return;
    try {
        co_await controller->bridge()->openAccessibilitySettings();
    } catch (...) {
        // Nothing to tell the user: the settings simply did not open.
    }
}

// Keeps the newest words in m_eventText and either shows them or leaves them to the timer. Words
// that arrive while the timer runs replace the waiting ones, so a burst of events costs one layout
// per pace and still ends on the last event.
void TvReceiverScreen::showEventLine(std::optional<QString> text)
{
    // The isValid() test lets the very first call through even when there is no text: m_eventText
    // starts out empty as well, and the row still has to be hidden.
    if (m_eventShown.isValid() && text == m_eventText)
        return;
    m_eventText = std::move(text);
    if (m_eventPace.isActive())
        return; // shown when the pace allows, as it stands then
    // Before the first change the full pace counts as elapsed, so the first line appears at once.
    // A line that comes 100 ms after the last change waits the remaining 150 ms.
    const qint64 since = m_eventShown.isValid() ? m_eventShown.elapsed() : kEventLinePaceMs;
    if (since >= kEventLinePaceMs)
        applyEventLine();
    else
        m_eventPace.start(int(kEventLinePaceMs - since));
}

// Restarts the clock that showEventLine() measures against, then shows m_eventText as it stands
// now. It needs the receiver face, because that is where the row and the label are made.
void TvReceiverScreen::applyEventLine()
{
    m_eventShown.start();
    m_eventRow->setVisible(m_eventText.has_value());
    m_eventLine->setText(m_eventText.value_or(QString()));
}

// Safe to call repeatedly: faces are kept once built and only their contents are renewed. The
// order of the tests is the order of precedence, so mirroring covers a failure, and a failure
// covers pairing and media.
void TvReceiverScreen::refresh()
{
    const AppController &c = *m_controller;
    if (c.mirror() && c.mirror()->mirroring()) {
        if (!m_mirroringFace) {
            m_mirroringFace = new MirroringLayout(c.mirror()->renderer(), this);
            m_faces->addWidget(m_mirroringFace);
        }
        // The stage is created together with the receiver face, so it is still null if mirroring
        // or a failure comes first.
        if (m_media)
            m_media->setMirroring(true);
        showFace(Face::mirroring);
        return;
    }
    if (m_media)
        m_media->setMirroring(false);
    // Without a server there is no code to show; with an error the receiver
    // start-up stopped part-way and a code would be one nobody can pair with.
    if (!c.server() || c.error()) {
        if (!m_failureFace) {
            m_failureFace = buildFailureFace();
            m_faces->addWidget(m_failureFace);
        }
        // Set on each pass because the face is built only once and the error may have changed;
        // without an error text the line is empty.
        m_failureDetail->setText(c.error().value_or(QString()));
        showFace(Face::failure);
        return;
    }
    // Builds the pairing face and the media stage as a pair. Everything below relies on both being
    // there, as well as on the labels that buildReceiverFace() assigns.
    if (!m_receiverFace) {
        m_receiverFace = buildReceiverFace();
        m_faces->addWidget(m_receiverFace);
        m_media = new MediaStage(m_controller, this);
        m_faces->addWidget(m_media);
        m_media->decorateReceiverFace(m_receiverFace);
        // When the stage becomes active or idle, refresh() runs again and chooses between the
        // media and the receiver face.
        connect(m_media, &MediaStage::activeChanged, this, &TvReceiverScreen::refresh);
    }
    const QString code = c.server()->pairCode();
    m_code->setText(code);
    // Read digit by digit: a screen reader says "123456" as one number.
    QStringList digits;
    for (const QChar digit : code)
        digits << QString(digit);
    m_code->setAccessibleName(QStringLiteral("Eşleştirme kodu: ") + digits.join(QLatin1Char(' ')));
    m_pairingClosed->setVisible(c.server()->pairingClosed());
    showEventLine(c.lastEvent() ? std::optional<QString>(_receiverMessage(*c.lastEvent())) : std::nullopt);
    // The phone page's address changes with every pairing and every start;
    // it is read afresh like the code.
    const PhoneListener *phones = c.server()->findChild<PhoneListener *>();
    if (phones && phones->started()) {
        m_phoneQr->setPayload(phones->pageAddress(LocalTvServer::_localIpv4()));
        m_phoneCard->setVisible(true);
    } else {
        m_phoneCard->setVisible(false);
    }
    // The labels are filled before the face is switched, so old contents do not show up first. The
    // QR code follows later, when requestPayload() has its answer.
    showFace(m_media->isActive() ? Face::media : Face::receiver);
    requestPayload();
}

void TvReceiverScreen::showEvent(QShowEvent *event)
{
    BasePage::showEvent(event);
    // focusRemoteButton() does nothing while the screen is hidden, as it is during the
    // constructor's refresh(), so the focus has to be set again here.
    focusRemoteButton();
}

void TvReceiverScreen::focusRemoteButton()
{
    // A television is driven by its remote's keys: the one control must hold
    // the focus whenever the pairing layout is on screen.
    if (m_face != Face::receiver || !isVisible())
        return;
    QWidget *focused = QApplication::focusWidget();
    // Focus that already sits on a visible widget of this screen is left alone; it is taken only
    // when it is nowhere, outside the screen or on a hidden widget.
    if (!focused || !isAncestorOf(focused) || !focused->isVisible())
        m_remote->setFocus(Qt::OtherFocusReason);
}

// The face asked for must have been built already; refresh() sees to that before each call.
void TvReceiverScreen::showFace(Face face)
{
    // Set before the call at the end, because focusRemoteButton() reads m_face to decide whether
    // the button should get the focus.
    m_face = face;
    switch (face) {
    case Face::receiver:
        m_faces->setCurrentWidget(m_receiverFace);
        break;
    case Face::mirroring:
        m_faces->setCurrentWidget(m_mirroringFace);
        break;
    case Face::failure:
        m_faces->setCurrentWidget(m_failureFace);
        break;
    case Face::media:
        m_faces->setCurrentWidget(m_media);
        m_media->setFocus(Qt::OtherFocusReason);
        break;
    }
    focusRemoteButton();
}

// Fetches the QR payload and updates the code and the address under it. refresh() starts it
// without waiting, so several requests can be under way at once; numbered tickets keep an older
// answer from replacing a newer one.
QCoro::Task<> TvReceiverScreen::requestPayload()
{
    // The screen may be gone when the answer arrives, so after the await no member may be touched
    // before this pointer has been checked.
    QPointer<TvReceiverScreen> self(this);
    LocalTvServer *server = m_controller->server();
    // Tickets start at 1, which leaves 0 in m_payloadApplied to mean that nothing has been
    // applied. If request 2 is answered before request 1, the applied ticket is 2 and the late
    // answer 1 is dropped.
    const quint64 ticket = ++m_payloadRequested;
    std::optional<QString> payload;
    try {
        payload = co_await server->pairingQrPayload();
    } catch (...) {
        payload.reset(); // no code drawn until a later request succeeds
    }
    // A request that an answer to a later one overtook has nothing to say.
    if (!self || ticket < m_payloadApplied)
        co_return;
    // Most refreshes (each received file) leave the payload as it was; the
    // first one lays out the card whatever it brings.
    const bool first = std::exchange(m_payloadApplied, ticket) == 0;
    if (!first && m_qr->payload() == payload)
        co_return;
    m_qr->setPayload(payload);
    m_qr->setVisible(payload.has_value());
    // The address a companion types when its search finds nothing: the one
    // the QR code carries.
    const Json parsed = payload ? Json::parse(payload->toStdString(), nullptr, false) : Json();
    const Json host = parsed.is_object() ? parsed.value("device", Json::object()).value("host", Json()) : Json();
    m_address->setText(host.is_string() ? qs(host.get<std::string>()) : QString());
    m_address->setVisible(host.is_string());
}

// Builds the pairing layout once and stores the widgets that change later in members. Their texts
// start empty: refresh() fills the code, the event line and the phone card, requestPayload() the
// QR code and the address. The widgets belong to the face and go with it.
QWidget *TvReceiverScreen::buildReceiverFace()
{
    const QColor white = Qt::white;
    auto face = new Backdrop(QColor::fromRgba(palette::ink), this);
    face->setObjectName(QStringLiteral("receiverFace"));
    auto row = new QHBoxLayout(face);
    row->setContentsMargins(64, 46, 64, 46);
    row->setSpacing(60);

    // Information column, centred vertically, aligned left.
    auto info = new QVBoxLayout;
    info->setSpacing(0);
    // This stretch and the equal one at the column's end share the spare height, which keeps the
    // block centred when the event row appears or disappears.
    info->addStretch(1);
    info->addWidget(new AppMark(72, face), 0, Qt::AlignLeft);
    info->addSpacing(34);
    auto headline = new TextLabel(QStringLiteral("Bağlanmaya hazır"), TextStyle::displayMedium(), white, face);
    headline->setWordWrap(true);
    info->addWidget(headline);
    info->addSpacing(18);
    auto hint = new TextLabel(QStringLiteral("Telefon veya bilgisayarında Pirve’yi aç.\n"
                                             "Aynı Wi\u2011Fi ağında olduğundan emin ol."),
                              TextStyle::titleLarge().withLineHeight(1.45), withOpacity(0xFFFFFFFF, 0.70), face);
    hint->setWordWrap(true);
    info->addWidget(hint);
    info->addSpacing(36);
    info->addWidget(new StatusPill(icons::wifi, QStringLiteral("Yerel ağ"), face), 0, Qt::AlignLeft);
    info->addSpacing(18);
    auto remote = new QPushButton(glyphIcon(icons::gamePad, white, 18), QStringLiteral("Kumandayı etkinleştir"), face);
    remote->setObjectName(QStringLiteral("enableRemote"));
    remote->setIconSize(QSize(18, 18));
    remote->setCursor(Qt::PointingHandCursor);
    // The focus rule matters most here: the thicker mint border is how someone holding a remote
    // sees that the select key will press this button.
    remote->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: white; border: 1px solid rgba(255, 255, 255, 89);"
        " border-radius: 20px; min-height: 40px; padding: 0 24px 0 16px; font-size: 14px; font-weight: 500; }"
        "QPushButton:hover { background: rgba(255, 255, 255, 20); }"
        "QPushButton:pressed { background: rgba(255, 255, 255, 36); }"
        "QPushButton:focus { border: 2px solid rgba(143, 227, 194, 255); }"));
    // The filter is a child of the button, so it lives exactly as long as the button it watches.
    remote->installEventFilter(new SelectKeyClicks(remote));
    m_remote = remote;
    connect(remote, &QPushButton::clicked, this, [this] { _showRemoteAccessDisclosure(this, m_controller); });
    info->addWidget(remote, 0, Qt::AlignLeft);

    // The 24 pixels above the line belong to this row, so hiding the row removes the gap along
    // with the text.
    m_eventRow = new QWidget(face);
    auto eventBox = new QVBoxLayout(m_eventRow);
    eventBox->setContentsMargins(0, 24, 0, 0);
    m_eventLine = new TextLabel(QString(), TextStyle{18, 700, 0, 0}, QColor::fromRgba(palette::mint), m_eventRow);
    m_eventLine->setObjectName(QStringLiteral("eventLine"));
    m_eventLine->setWordWrap(true);
    eventBox->addWidget(m_eventLine);
    info->addWidget(m_eventRow);
    info->addStretch(1);
    row->addLayout(info, 1);

    // The white pairing card: rounded 34, inner margin 28.
    auto card = new RoundedSurface(Qt::white, 34, face);
    card->setObjectName(QStringLiteral("pairingCard"));
    // With 28 of margin on either side, 294 pixels remain for the contents.
    card->setFixedWidth(350);
    auto cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(28, 28, 28, 28);
    cardColumn->setSpacing(0);
    m_qr = new QrCodeView(card);
    // Stays hidden until requestPayload() has a payload to draw, and is hidden again if a later
    // request brings none.
    m_qr->setVisible(false);
    m_qr->setAccessibleName(QStringLiteral("Eşleştirme için QR kodu"));
    cardColumn->addWidget(m_qr, 0, Qt::AlignHCenter);
    cardColumn->addSpacing(18);
    auto label =
        new TextLabel(QStringLiteral("EŞLEŞTİRME KODU"), TextStyle::labelLarge(), withOpacity(0xFF000000, 0.45), card);
    label->setAlignment(Qt::AlignHCenter);
    cardColumn->addWidget(label, 0, Qt::AlignHCenter);
    cardColumn->addSpacing(5);
    m_code = new TextLabel(QString(), TextStyle{42, 900, 7, 0}, QColor::fromRgba(palette::ink), card);
    m_code->setObjectName(QStringLiteral("pairCode"));
    m_code->setAlignment(Qt::AlignHCenter);
    cardColumn->addWidget(m_code, 0, Qt::AlignHCenter);
    m_address = new TextLabel(QString(), TextStyle::bodyMedium(), withOpacity(0xFF000000, 0.45), card);
    m_address->setObjectName(QStringLiteral("tvAddress"));
    m_address->setAlignment(Qt::AlignHCenter);
    m_address->setVisible(false);
    cardColumn->addWidget(m_address, 0, Qt::AlignHCenter);
    // Shown only while wrong codes from the network keep pairing closed: the
    // code above is then refused too, and the user should know why.
    m_pairingClosed = new TextLabel(QStringLiteral("Çok fazla yanlış kod denendi; eşleştirme kısa bir süre kapalı."),
                                    TextStyle::bodyMedium(), withOpacity(0xFF000000, 0.60), card);
    m_pairingClosed->setObjectName(QStringLiteral("pairingClosed"));
    m_pairingClosed->setAlignment(Qt::AlignHCenter);
    m_pairingClosed->setWordWrap(true);
    m_pairingClosed->setVisible(false);
    // Added without an alignment, unlike the labels above, so it gets the full width of the card
    // and the long sentence wraps within that.
    cardColumn->addWidget(m_pairingClosed);
    row->addWidget(card, 0, Qt::AlignVCenter);

    // The phone card, left of the pairing card: the page for phones without
    // the app. Mint, not white, so that the pairing card stays the one white
    // card on the screen; made after it, so that the pairing code stays the
    // screen's first QR code.
    m_phoneCard = new RoundedSurface(QColor::fromRgba(palette::mint), 34, face);
    m_phoneCard->setObjectName(QStringLiteral("phoneCard"));
    auto phoneColumn = new QVBoxLayout(m_phoneCard);
    phoneColumn->setContentsMargins(22, 22, 22, 22);
    phoneColumn->setSpacing(0);
    m_phoneQr = new QrCodeView(m_phoneCard);
    m_phoneQr->setAccessibleName(QStringLiteral("Telefondan göndermek için QR kodu"));
    phoneColumn->addWidget(m_phoneQr, 0, Qt::AlignHCenter);
    phoneColumn->addSpacing(12);
    auto phoneLine = new TextLabel(QStringLiteral("Telefonla tara, uygulamasız gönder"), TextStyle{16, 700, 0, 0},
                                   QColor::fromRgba(palette::ink), m_phoneCard);
    phoneLine->setObjectName(QStringLiteral("phoneLine"));
    phoneLine->setAlignment(Qt::AlignHCenter);
    phoneLine->setWordWrap(true);
    // Held to the width of the QR code, so the sentence wraps beneath it instead of widening the
    // card.
    phoneLine->setFixedWidth(QrCodeView::kSide);
    phoneColumn->addWidget(phoneLine, 0, Qt::AlignHCenter);
    // refresh() shows the card once it finds a listener that has started.
    m_phoneCard->setVisible(false);
    // The row holds the information column at 0 and the pairing card at 1. Inserting at the card's
    // index puts the phone card at 1 and moves the pairing card to 2, although the phone card was
    // created later.
    row->insertWidget(row->indexOf(card), m_phoneCard, 0, Qt::AlignVCenter);
    return face;
}

// Uses the same margins, mark and headline style as the pairing face, so the two line up. Only
// m_failureDetail changes after building; refresh() writes the error into it.
QWidget *TvReceiverScreen::buildFailureFace()
{
    auto face = new Backdrop(QColor::fromRgba(palette::ink), this);
    face->setObjectName(QStringLiteral("failureFace"));
    auto column = new QVBoxLayout(face);
    column->setContentsMargins(64, 46, 64, 46);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(new AppMark(72, face), 0, Qt::AlignLeft);
    column->addSpacing(34);
    auto headline = new TextLabel(QStringLiteral("Alıcı başlatılamadı"), TextStyle::displayMedium(), Qt::white, face);
    headline->setWordWrap(true);
    column->addWidget(headline);
    column->addSpacing(18);
    auto hint = new TextLabel(QStringLiteral("Bu TV şu an eşleştirme kabul edemiyor.\n"
                                             "Pirve’yi kapatıp yeniden aç; sorun sürerse TV’yi yeniden başlat."),
                              TextStyle::titleLarge().withLineHeight(1.45), withOpacity(0xFFFFFFFF, 0.70), face);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(24);
    m_failureDetail = new TextLabel(QString(), TextStyle{18, 700, 0, 1.4}, QColor::fromRgba(palette::coral), face);
    m_failureDetail->setObjectName(QStringLiteral("failureDetail"));
    m_failureDetail->setWordWrap(true);
    column->addWidget(m_failureDetail);
    // Matches the stretch at the top, so the text stays centred vertically however many lines the
    // detail wraps to.
    column->addStretch(1);
    return face;
}
