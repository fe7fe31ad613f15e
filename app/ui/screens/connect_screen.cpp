/*
 * Finds televisions and pairs with one of them. The search button starts the controller's search,
 * and refresh() brings the controller's state into the page: the message, the button's look and
 * one tile per device. Tapping a tile runs askPairCode(), a coroutine that opens a PairCodeDialog
 * over the window, waits for its closed signal and hands a code of full length to the controller.
 * The dialog ends through finish() alone, whichever way the user leaves it, so closed is emitted
 * at most once. The page may be gone by the time the coroutine resumes, which is why it holds on
 * to the controller rather than to the page.
 */
#include "ui/screens/connect_screen.h"

#include "app_controller.h"
#include "ui/components/app_mark.h"
#include "ui/components/device_tile.h"
#include "ui/components/glow.h"
#include "ui/components/message_area.h"
#include "ui/components/progress_spinner.h"
#include "ui/components/rounded_surface.h"
#include "ui/components/text_label.h"
#include "ui/screens/scroll_column.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kIconSide = 20;
constexpr int kIconGap = 8;
constexpr int kSidePadding = 24;

const QString kFindLabel = QStringLiteral("Yakındaki TV’leri bul");
const QString kSearchingLabel = QStringLiteral("TV aranıyor…");

// The code field of the dialog: a filled white box with its label above
// the typed text.
class CodeFieldBox : public QWidget {
public:
    // Takes over `field`, which becomes a child of the box and is deleted with it.
    CodeFieldBox(QLineEdit *field, QWidget *parent) : QWidget(parent), m_field(field)
    {
        auto column = new QVBoxLayout(this);
        column->setContentsMargins(16, 10, 16, 10);
        column->setSpacing(2);
        m_label = new TextLabel(QStringLiteral("TV’de görünen 6 haneli kod"), TextStyle{12, 400, 0.4, 0},
                                withOpacity(palette::ink, 0.62), this);
        column->addWidget(m_label);
        field->setParent(this);
        column->addWidget(field);
        // The field has the focus, but the box draws the line and colours the label, so it has to
        // watch the field's focus events.
        field->installEventFilter(this);
        setCursor(Qt::IBeamCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 18, 18);
        if (m_field->hasFocus()) {
            // The filled field's focus line, inside the rounded bottom.
            painter.setClipRect(QRect(0, height() - 2, width(), 2));
            // The same rounded shape as the surface, clipped to its lowest two pixels, so the line
            // follows the corners.
            painter.setBrush(QColor::fromRgba(palette::forest));
            painter.drawRoundedRect(QRectF(rect()), 18, 18);
        }
    }
    // A press on the label or the padding puts the cursor in the field too.
    void mousePressEvent(QMouseEvent *) override { m_field->setFocus(Qt::MouseFocusReason); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt changes the focus widget before it sends these events, so hasFocus() already gives
        // the new state. The event is passed on, as the field needs it for its cursor.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            m_label->setColour(m_field->hasFocus() ? QColor::fromRgba(palette::forest)
                                                   : withOpacity(palette::ink, 0.62));
            update();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    QLineEdit *m_field;
    TextLabel *m_label;
};

} // namespace

// ---- search button ----------------------------------------------------------

SearchButton::SearchButton(QWidget *parent)
    : QPushButton(kFindLabel, parent),
      m_spinner(new ProgressSpinner(kIconSide, 2, QColor::fromRgba(palette::forest), this))
{
    setObjectName(QStringLiteral("search"));
    setCursor(Qt::PointingHandCursor);
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The text is set before iconRect() is asked, because the position depends on the width of the
// text. The two labels differ in width, hence updateGeometry(); if the layout then resizes the
// button, resizeEvent() moves the spinner again. Being disabled, the button cannot start a second
// search while one runs.
void SearchButton::setSearching(bool searching)
{
    m_searching = searching;
    setText(searching ? kSearchingLabel : kFindLabel);
    setEnabled(!searching);
    m_spinner->setVisible(searching);
    m_spinner->setGeometry(iconRect());
    updateGeometry();
    update();
}

QSize SearchButton::sizeHint() const
{
    // Applies the style first, so that its font is the one measured.
    ensurePolished();
    const int textWidth = fontMetrics().horizontalAdvance(text());
    return QSize(kSidePadding + kIconSide + kIconGap + textWidth + kSidePadding, 54);
}

// Centres icon, gap and text as one block. With a text 150 wide the button asks for 226 by 54; the
// content is 178, so the icon sits at x = 24, y = 17, which leaves the side padding as planned.
QRect SearchButton::iconRect() const
{
    const int content = kIconSide + kIconGap + fontMetrics().horizontalAdvance(text());
    return QRect((width() - content) / 2, (height() - kIconSide) / 2, kIconSide, kIconSide);
}

void SearchButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    m_spinner->setGeometry(iconRect());
}

void SearchButton::paintEvent(QPaintEvent *)
{
    // The style draws the filled, rounded surface; the icon (or the spinner
    // in its place) and the label are laid out here so that the spinner
    // widget can sit exactly where the icon was.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Without text and icon the style draws the surface alone; otherwise the label would appear
    // twice.
    option.text.clear();
    option.icon = QIcon();
    painter.drawControl(QStyle::CE_PushButton, option);

    const QColor colour = isEnabled() ? QColor(Qt::white) : withOpacity(palette::ink, 0.38);
    const QRect icon = iconRect();
    painter.setRenderHint(QPainter::TextAntialiasing);
    // While searching, the spinner is a child widget that paints itself over this spot.
    if (!m_searching) {
        painter.setFont(iconFont(kIconSide));
        painter.setPen(colour);
        painter.drawText(icon, Qt::AlignCenter, QString(QChar(icons::radar)));
    }
    painter.setFont(font());
    painter.setPen(colour);
    // QRect::right() is the last pixel inside, hence the + 1: an icon at x = 24 ends at 43, and
    // the label starts at 24 + 20 + 8 = 52.
    const QRect label(icon.right() + 1 + kIconGap, 0, width() - icon.right() - 1 - kIconGap, height());
    painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- pairing dialog -----------------------------------------------------------

PairCodeDialog::PairCodeDialog(const QString &deviceName, QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("pairCodeDialog"));
    setAttribute(Qt::WA_TranslucentBackground);
    hide();

    m_card = new RoundedSurface(QColor::fromRgba(palette::paper), 28, this);
    m_card->setObjectName(QStringLiteral("pairCodeCard"));
    auto column = new QVBoxLayout(m_card);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(0);

    m_title = new TextLabel(deviceName + QStringLiteral(" ile eşleştir"), TextStyle::headlineSmall(),
                            QColor::fromRgba(palette::ink), m_card);
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    column->addSpacing(16);

    // Made without a parent; CodeFieldBox adopts it below.
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("pairCode"));
    m_field->setMaxLength(kCodeLength);
    m_field->setEchoMode(QLineEdit::Normal);
    // A numeric keyboard where the platform has one; nothing is filtered.
    m_field->setInputMethodHints(Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; padding: 0; border-radius: 0; }"));
    column->addWidget(new CodeFieldBox(m_field, m_card));
    column->addSpacing(4);
    m_counter = new TextLabel(QString(), TextStyle{12, 400, 0.4, 0}, withOpacity(palette::ink, 0.62), m_card);
    m_counter->setObjectName(QStringLiteral("pairCodeCounter"));
    column->addWidget(m_counter, 0, Qt::AlignRight);
    column->addSpacing(20);

    auto actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    auto cancel = new QPushButton(QStringLiteral("Vazgeç"), m_card);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    cancel->setCursor(Qt::PointingHandCursor);
    auto accept = new QPushButton(QStringLiteral("Bağlan"), m_card);
    accept->setObjectName(QStringLiteral("accept"));
    accept->setCursor(Qt::PointingHandCursor);
    actions->addWidget(cancel);
    actions->addWidget(accept);
    column->addLayout(actions);

    const auto count = [this] {
        m_counter->setText(QString::number(m_field->text().size()) + QLatin1Char('/') + QString::number(kCodeLength));
    };
    // Fills in "0/6" at the start, since textChanged comes only with the first edit.
    count();
    connect(m_field, &QLineEdit::textChanged, this, count);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    // The text is handed over at any length; askPairCode() decides whether it is a usable code.
    connect(accept, &QPushButton::clicked, this, [this] { finish(m_field->text()); });
    // Enter in the field is the same as "Bağlan".
    connect(m_field, &QLineEdit::returnPressed, this, [this] { finish(m_field->text()); });

    // Lets the dialog follow the window's size and stay on top of it. finish() takes the filter
    // off again.
    window->installEventFilter(this);
}

QString PairCodeDialog::title() const { return m_title->text(); }

QString PairCodeDialog::counterText() const { return m_counter->text(); }

// Placed before it is shown, because the event filter places only a dialog that is already
// visible.
void PairCodeDialog::open()
{
    place();
    show();
    raise();
    m_field->setFocus(Qt::OtherFocusReason);
}

// The dialog covers the whole window and the card is centred by hand, as the dialog itself has no
// layout. A window 360 wide gives a card of 312, one 800 wide a card of 400 at x = 200. The height
// is asked for at that width, because a long device name wraps.
void PairCodeDialog::place()
{
    QWidget *window = parentWidget();
    setGeometry(window->rect());
    const int width = std::min(400, window->width() - 48);
    const int height = m_card->layout()->totalHeightForWidth(width);
    m_card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
}

// The one way out for buttons, keys and scrim. m_finished turns a second call into nothing and is
// never reset, so a dialog serves for a single opening. The signal comes last, when the dialog is
// hidden and no longer filters the window, because whoever waits for it may go on at once.
void PairCodeDialog::finish(std::optional<QString> code)
{
    if (m_finished)
        return;
    m_finished = true;
    parentWidget()->removeEventFilter(this);
    hide();
    Q_EMIT closed(std::move(code));
}

void PairCodeDialog::paintEvent(QPaintEvent *)
{
    // The scrim that keeps the screen behind out of reach.
    QPainter(this).fillRect(rect(), withOpacity(0xFF000000, 0.54));
}

void PairCodeDialog::mousePressEvent(QMouseEvent *event)
{
    // Presses on the card that nothing on it took arrive here as well.
    if (!m_card->geometry().contains(event->position().toPoint()))
        finish(std::nullopt);
}

void PairCodeDialog::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of the double click that opened the dialog lands on
    // the scrim; it is not a tap outside.
    event->accept();
}

void PairCodeDialog::keyPressEvent(QKeyEvent *event)
{
    // Keys that the focused child ignores are passed up to its parents, so Escape works with the
    // cursor in the field too.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        finish(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PairCodeDialog::focusNextPrevChild(bool next)
{
    // Tab stays on the dialog while it is open.
    QList<QWidget *> stops;
    // The focus chain is a ring through the whole window; one round from the dialog back to itself
    // gathers the stops inside it, in Tab order. Hidden and disabled widgets are left out.
    for (QWidget *w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
        if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) && w->isEnabled())
            stops.append(w);
    }
    if (stops.isEmpty())
        return false;
    const qsizetype at = stops.indexOf(QApplication::focusWidget());
    const qsizetype size = stops.size();
    // Wraps at both ends. With three stops, Tab on the last gives (2 + 1) % 3 = 0, and Shift+Tab
    // on the first gives (0 + 2) % 3 = 2. Focus outside the stops goes to the first one. Adding
    // size - 1 instead of subtracting 1 keeps the number from going negative.
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : size - 1)) % size;
    stops.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool PairCodeDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize && isVisible())
            place();
        // A page the window shows later must not come up over the dialog.
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::LayoutRequest)
            QTimer::singleShot(0, this, [self = QPointer(this)] {
                // Runs from the event loop, once the window has dealt with the event; raising at
                // once could come before the new page has its place. By then the dialog may be
                // closed, hence the check.
                if (self && self->isVisible())
                    self->raise();
            });
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the screen -----------------------------------------------------------------

ConnectScreen::ConnectScreen(AppController *controller, QWidget *parent) : BasePage(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("ConnectScreen"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    // The glows are in no layout; resizeEvent() positions them.
    m_mintGlow = new Glow(QColor::fromRgba(palette::mint), 280, this);
    m_coralGlow = new Glow(QColor::fromRgba(palette::coral), 260, this);

    auto [scroll, column] = makeScrollColumn(this, 720);
    auto page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(scroll);
    QWidget *content = column->parentWidget();

    column->addWidget(new AppMark(62, content), 0, Qt::AlignLeft);
    column->addSpacing(28);
    auto headline = new TextLabel(QStringLiteral("TV’n.\nHer cihazınla."), TextStyle::displayMedium(),
                                  QColor::fromRgba(palette::ink), content);
    column->addWidget(headline);
    column->addSpacing(16);
    auto lead = new TextLabel(QStringLiteral("Dosya gönder, kumanda et, ekranını yansıt. Karmaşık ayarlar olmadan."),
                              TextStyle::bodyLarge(), withOpacity(palette::ink, 0.68), content);
    lead->setWordWrap(true);
    column->addWidget(lead);
    column->addSpacing(28);

    m_message = new MessageArea(controller, content);
    column->addWidget(m_message);
    // Its height is set by refresh(), so that a hidden message leaves no gap. The layout owns the
    // spacer.
    m_messageGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addSpacerItem(m_messageGap);

    m_search = new SearchButton(content);
    connect(m_search, &QPushButton::clicked, this, [this] { m_controller->startAction(m_controller->findTvs()); });
    column->addWidget(m_search, 0, Qt::AlignLeft);
    column->addSpacing(24);

    auto tiles = new QWidget(content);
    m_tileColumn = new QVBoxLayout(tiles);
    m_tileColumn->setContentsMargins(0, 0, 0, 0);
    m_tileColumn->setSpacing(12);
    column->addWidget(tiles);
    column->addStretch(1);

    // Behind everything, partly outside the page.
    m_mintGlow->lower();
    m_coralGlow->lower();
    refresh();
}

// Read from the layout, so the tiles come in the order shown, and replaced ones still waiting for
// deletion are not among them.
QList<DeviceTile *> ConnectScreen::tiles() const
{
    QList<DeviceTile *> shown;
    for (int i = 0; i < m_tileColumn->count(); ++i) {
        if (auto tile = qobject_cast<DeviceTile *>(m_tileColumn->itemAt(i)->widget()))
            shown.append(tile);
    }
    return shown;
}

void ConnectScreen::refresh()
{
    m_message->refresh();
    // Must follow the message's own refresh. isVisibleTo() rather than isVisible(), because the
    // first refresh() comes from the constructor, when the page itself is not on screen yet.
    m_messageGap->changeSize(0, m_message->isVisibleTo(this) ? 20 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_search->setSearching(m_controller->isSearching());
    showDevices();
    // changeSize() does not tell the layout, which would go on using the old gap.
    if (QLayout *column = m_search->parentWidget()->layout())
        column->invalidate();
}

void ConnectScreen::showDevices()
{
    // Tiles are kept while the list is the same, so that the one under the
    // pointer or holding the focus stays put across unrelated notifications.
    if (m_tilesBuilt && m_shownDevices == m_controller->devices())
        return;
    m_tilesBuilt = true;
    m_shownDevices = m_controller->devices();
    // takeAt() gives up the layout item but does not delete its widget, so both are disposed of
    // here. The tile is hidden at once, since it would stay on screen until the event loop deletes
    // it.
    while (QLayoutItem *item = m_tileColumn->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    QWidget *holder = m_tileColumn->parentWidget();
    for (const TvDevice &device : m_shownDevices) {
        // The device is captured by value: m_shownDevices is replaced on the next rebuild, and a
        // reference into it would dangle.
        auto tile = new DeviceTile(
            device, [this, device] { m_controller->startAction(askPairCode(device)); }, holder);
        m_tileColumn->addWidget(tile);
    }
}

// `device` is taken by value because the coroutine sleeps while the dialog is open, and the tile
// that started it may be deleted meanwhile.
QCoro::Task<> ConnectScreen::askPairCode(TvDevice device)
{
    // Once pairing starts the root replaces this page; only the controller,
    // which lives as long as the program, is used after the dialog.
    AppController *controller = m_controller;
    // One dialog at a time, however quickly the tiles are tapped.
    if (m_askingCode)
        co_return;
    // Set before the first co_await, so a second tap already finds it.
    m_askingCode = true;
    QPointer<ConnectScreen> self(this);
    auto dialog = new PairCodeDialog(device.name, window());
    dialog->open();
    const std::optional<QString> code = co_await qCoro(dialog, &PairCodeDialog::closed);
    // Not deleted directly, as this may be running from within the dialog's own closed signal.
    dialog->deleteLater();
    if (self)
        self->m_askingCode = false;
    // Cancelled, or a code of the wrong length: "12345" closes the dialog and no pairing is tried.
    if (!code || code->size() != PairCodeDialog::kCodeLength)
        co_return;
    co_await controller->connect(device, *code);
}

void ConnectScreen::resizeEvent(QResizeEvent *event)
{
    BasePage::resizeEvent(event);
    // Mint: its edge 90 above the top and 80 beyond the right side; coral:
    // 100 beyond the left side and 120 below the bottom.
    m_mintGlow->move(width() + 80 - m_mintGlow->width(), -90);
    // On a page 1000 by 800 the mint glow's right edge lies at x = 1080 and the coral glow's lower
    // edge at y = 920.
    m_coralGlow->move(-100, height() + 120 - m_coralGlow->height());
}

// Created without a parent, so the caller has to give it one or delete it.
BasePage *createConnectScreen(AppController *controller) { return new ConnectScreen(controller); }
