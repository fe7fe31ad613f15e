/*
 * Builds a remote control page whose on-screen keys and the computer's keyboard lead to the same
 * place: a RemoteCommand passed to sendRemote(), with the resulting task run by startAction(). A
 * command's name is the object name of its key, which is how key() finds it again. The constructor
 * builds the panel first and then puts the page's event filter on the widgets inside it, so
 * keyboard commands work wherever the focus is. showEvent() completes this by making sure that
 * some widget of the page has the focus.
 */
#include "ui/screens/remote_screen.h"

#include "app_controller.h"
#include "ui/components/feature_scaffold.h"
#include "ui/components/remote_keys.h"
#include "ui/components/rounded_surface.h"
#include "ui/screens/screens.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The confirm key in the middle of the pad: mint, "OK" in ink, extra bold.
class OkKey : public QAbstractButton {
public:
    static constexpr int kSide = 76;

    // Draws and reports clicks only; the page connects the click to a command and gives the key
    // its place in the pad.
    explicit OkKey(QWidget *parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("OK"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setMinimumSize(kSide, kSide);
    }
    QSize sizeHint() const override { return QSize(kSide, kSide); }

protected:
    // Only the circle reacts, not the corners of the square around it. With side 76 the radius is
    // 38: the point (5, 5) lies about 47 from the centre and misses.
    bool hitButton(const QPoint &pos) const override { return QRegion(rect(), QRegion::Ellipse).contains(pos); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor fill = QColor::fromRgba(palette::mint);
        // Pressed is tested before hovered, because the pointer is normally over the key while it
        // is held down.
        if (isDown())
            fill = fill.darker(112);
        else if (underMouse())
            fill = fill.lighter(106);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
        if (showsKeyboardFocus(this)) {
            painter.setPen(QPen(Qt::white, 2));
            painter.setBrush(Qt::NoBrush);
            // The pen is 2 wide and centred on its path, so moving the path in by 1 keeps the
            // whole focus ring inside the widget.
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        painter.setPen(QColor::fromRgba(palette::ink));
        painter.setFont(TextStyle{20, 900, 0, 0}.font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// ---- key -------------------------------------------------------------------

RemoteButton::RemoteButton(char16_t icon, Size size, std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent),
      m_icon(icon),
      m_size(size)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the key when the pointer enters or leaves; paintEvent() needs that to show
    // the hover shade.
    setAttribute(Qt::WA_Hover);
    // sizeHint() reads m_size, which the initializer list has already set. The call reaches this
    // class's version even if a subclass overrides it, since this constructor is still running.
    setMinimumSize(sizeHint());
    // clicked comes on release, or from Space while the key has the focus. `action` must hold
    // something callable: calling an empty std::function throws.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QSize RemoteButton::sizeHint() const
{
    const int side = m_size == Size::large ? 64 : 52;
    return QSize(side, side);
}

// Limits presses to the drawn disc, so a click in a corner of the widget's rectangle does nothing.
bool RemoteButton::hitButton(const QPoint &pos) const { return QRegion(rect(), QRegion::Ellipse).contains(pos); }

void RemoteButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The disc is see-through white, so a higher opacity looks brighter on the dark panel: 0.10 at
    // rest, 0.16 hovered, 0.24 pressed.
    qreal opacity = 0.10;
    if (isDown())
        opacity = 0.24;
    else if (underMouse())
        opacity = 0.16;
    painter.setBrush(withOpacity(0xFFFFFFFF, opacity));
    painter.drawEllipse(QRectF(rect()));
    if (showsKeyboardFocus(this)) {
        painter.setPen(QPen(QColor::fromRgba(palette::mint), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    painter.setPen(Qt::white);
    painter.setFont(iconFont(iconSize()));
    // The icon is a single UTF-16 unit, so a glyph above U+FFFF cannot be passed to this class.
    painter.drawText(rect(), Qt::AlignCenter, QString(QChar(m_icon)));
}

// ---- page ------------------------------------------------------------------

RemoteScreen::RemoteScreen(AppController *controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("RemoteScreen"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto body = new QWidget;
    // The ink panel that holds the keys.
    m_panel = new RoundedSurface(QColor::fromRgba(palette::ink), kPanelRadius, body);
    m_panel->setObjectName(QStringLiteral("remotePanel"));
    m_panel->setFixedWidth(kPanelWidth);
    auto column = new QVBoxLayout(m_panel);
    // Leaves 330 - 28 - 28 = 274 for the rows, enough for the 230 wide pad.
    column->setContentsMargins(28, 28, 28, 30);
    column->setSpacing(22);

    // Makes a key, wires it to its command and names it. The name has to be unique within the
    // panel, since the member function key(), hidden by this lambda inside the constructor, looks
    // keys up by it. The parent may be the panel or the pad, because that lookup searches nested
    // children too.
    const auto key = [this](RemoteCommand command, char16_t icon, RemoteButton::Size size, QWidget *parent) {
        auto button = new RemoteButton(
            icon, size, [this, command] { m_controller->startAction(m_controller->sendRemote(command)); }, parent);
        button->setObjectName(remoteCommandName(command));
        button->setAccessibleName(accessibleKeyName(command));
        return button;
    };
    using Size = RemoteButton::Size;

    auto top = new QHBoxLayout;
    top->addWidget(key(RemoteCommand::home, icons::home, Size::normal, m_panel));
    top->addStretch(1);
    top->addWidget(key(RemoteCommand::back, icons::arrowBack, Size::normal, m_panel));
    column->addLayout(top);

    // The pad: the four directions at the middles of its edges, OK in the centre.
    m_pad = new QWidget(m_panel);
    m_pad->setObjectName(QStringLiteral("directionPad"));
    m_pad->setFixedSize(kPadSide, kPadSide);
    // The same side as RemoteButton::sizeHint() gives for a large key. The pad has no layout, so
    // its keys are placed by hand and this number has to follow any change there.
    const int large = 64;
    // (230 - 64) / 2 = 83, so up sits at (83, 0), down at (83, 166), left at (0, 83) and right at
    // (166, 83).
    const int middle = (kPadSide - large) / 2;
    key(RemoteCommand::up, icons::chevronUp, Size::large, m_pad)->setGeometry(middle, 0, large, large);
    key(RemoteCommand::down, icons::chevronDown, Size::large, m_pad)
        ->setGeometry(middle, kPadSide - large, large, large);
    key(RemoteCommand::left, icons::chevronLeft, Size::large, m_pad)->setGeometry(0, middle, large, large);
    key(RemoteCommand::right, icons::chevronRight, Size::large, m_pad)
        ->setGeometry(kPadSide - large, middle, large, large);
    // Of another class than the other keys, so the name, the accessible name and the connection
    // that the lambda would supply are set here.
    auto ok = new OkKey(m_pad);
    ok->setObjectName(remoteCommandName(RemoteCommand::select));
    ok->setAccessibleName(accessibleKeyName(RemoteCommand::select));
    // (230 - 76) / 2 = 77, so OK spans 77 to 153 both ways and stays 13 pixels clear of the
    // direction keys, which end at 64 and begin at 166.
    const int okAt = (kPadSide - OkKey::kSide) / 2;
    ok->setGeometry(okAt, okAt, OkKey::kSide, OkKey::kSide);
    connect(ok, &QAbstractButton::clicked, this, [this] { m_controller->startAction(m_controller->sendRemote(RemoteCommand::select)); });
    column->addWidget(m_pad, 0, Qt::AlignHCenter);

    // Evenly spread: the same space before, between and after the keys.
    auto bottom = new QHBoxLayout;
    // Otherwise the style's default spacing would be added between the items, on top of the four
    // equal stretches.
    bottom->setSpacing(0);
    bottom->addStretch(1);
    bottom->addWidget(key(RemoteCommand::volumeDown, icons::volumeDown, Size::normal, m_panel));
    bottom->addStretch(1);
    bottom->addWidget(key(RemoteCommand::playPause, icons::playArrow, Size::normal, m_panel));
    bottom->addStretch(1);
    bottom->addWidget(key(RemoteCommand::volumeUp, icons::volumeUp, Size::normal, m_panel));
    bottom->addStretch(1);
    column->addLayout(bottom);

    auto centre = new QGridLayout(body);
    centre->setContentsMargins(16, 16, 16, 16);
    centre->addWidget(m_panel, 0, 0, Qt::AlignCenter);

    auto frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(new FeatureScaffold(QStringLiteral("Kumanda"), body, this));

    // The keyboard is a remote too, wherever the focus is on the page.
    installEventFilter(this);
    // Has to come after everything is built: only widgets that exist now get the filter, and one
    // added later would keep its own key handling.
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

// The switch has no default branch, so a compiler can warn when a new command lacks a name. A
// value outside the cases gives a null string.
QString RemoteScreen::accessibleKeyName(RemoteCommand command)
{
    switch (command) {
    case RemoteCommand::up:
        return QStringLiteral("Yukarı");
    case RemoteCommand::down:
        return QStringLiteral("Aşağı");
    case RemoteCommand::left:
        return QStringLiteral("Sol");
    case RemoteCommand::right:
        return QStringLiteral("Sağ");
    case RemoteCommand::select:
        return QStringLiteral("Tamam");
    case RemoteCommand::back:
        return QStringLiteral("Geri");
    case RemoteCommand::home:
        return QStringLiteral("Ana ekran");
    case RemoteCommand::volumeUp:
        return QStringLiteral("Sesi aç");
    case RemoteCommand::volumeDown:
        return QStringLiteral("Sesi kıs");
    case RemoteCommand::playPause:
        return QStringLiteral("Oynat veya duraklat");
    }
    return QString();
}

bool RemoteScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Plain keys only: with a modifier (Alt+Left closes the page) the key
    // keeps its usual meaning, and Space still presses the focused key.
    const auto commandOf = [](QEvent *e) -> std::optional<RemoteCommand> {
        const auto key = static_cast<QKeyEvent *>(e);
        // Keys of the numeric pad carry KeypadModifier, so it is let through: an arrow there
        // counts as a plain arrow, while Shift+Left gives no command.
        if (key->modifiers() & ~(Qt::KeypadModifier))
            return std::nullopt;
        return remoteCommandForKey(key->key());
    };
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Escape would close the page through its shortcut; here it is the
        // remote's back key.
        if (commandOf(event)) {
            // Accepting the override tells Qt to skip the shortcut and deliver an ordinary key
            // press, which the next case turns into the command. Nothing is sent here, or one
            // press would send twice.
            event->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
        if (const std::optional<RemoteCommand> command = commandOf(event)) {
            // Holding a key sends one command, as holding a button does.
            if (!static_cast<QKeyEvent *>(event)->isAutoRepeat())
                m_controller->startAction(m_controller->sendRemote(*command));
            // Repeats are swallowed too, so a held arrow does not move the focus. Returning true
            // also ends delivery, so the parent widgets, which carry the same filter, do not send
            // the command again.
            return true;
        }
        break;
    case QEvent::KeyRelease:
        // The focused widget never saw the matching press, so it is not given the release either.
        if (commandOf(event))
            return true;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void RemoteScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Keys reach the page only through a widget of it that holds the focus;
    // the OK key is where a remote's focus starts (the page's own shortcuts,
    // Alt+Left, work only from inside its frame).
    QWidget *focused = QApplication::focusWidget();
    // Focus already inside the page is left alone. isAncestorOf() is false for the page itself, so
    // focus resting there moves to OK as well.
    if (!focused || !isAncestorOf(focused))
        key(RemoteCommand::select)->setFocus(Qt::OtherFocusReason);
}

// Returns null if no key bears the command's name. The constructor makes one for each command that
// accessibleKeyName() knows, select among them, and showEvent() relies on that.
QAbstractButton *RemoteScreen::key(RemoteCommand command) const
{
    return m_panel->findChild<QAbstractButton *>(remoteCommandName(command));
}

QWidget *createRemoteScreen(AppController *controller) { return new RemoteScreen(controller); }
