/*
 * Turns the palette constants and text styles into one application-wide look. Font files are
 * registered on the first call that needs a family name, and the result is shared by the later
 * calls through a function-local static. buildAppTheme() only assembles a palette, font and style
 * sheet; applyAppTheme() installs them and adds an event filter. That filter writes the property
 * which both the style sheet's focus borders and showsKeyboardFocus() read. Since registering
 * fonts needs a running QGuiApplication, create the application object before calling in here.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <utility>

namespace {

// Where Debian's fonts-roboto-unhinted and fonts-material-design-icons-iconfont
// put their files.
const char *const kRobotoDirs[] = {
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF",
    "/usr/share/fonts/truetype/roboto/unhinted",
    "/usr/share/fonts/truetype/roboto/hinted",
    "/usr/share/fonts/truetype/roboto",
};
const char *const kIconFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// Family names as Qt reports them after registration. An empty string means that no file for that
// family could be loaded.
struct LoadedFonts {
    QString text;
    QString icons;
};

const LoadedFonts &loadedFonts()
{
    // Initialised once, on first use, and a failure is remembered too: fonts installed while the
    // program runs are not picked up until it restarts.
    static const LoadedFonts fonts = [] {
        LoadedFonts loaded;
        // The first folder that gives a family name ends the search, but every matching file in it
        // is registered, so that the separate weights have their own faces instead of being
        // synthesised.
        for (const char *dir : kRobotoDirs) {
            const QDir folder(QString::fromLatin1(dir));
            const QStringList files = folder.entryList({QStringLiteral("Roboto-*.ttf")}, QDir::Files);
            for (const QString &file : files) {
                const int id = QFontDatabase::addApplicationFont(folder.filePath(file));
                if (id >= 0 && loaded.text.isEmpty())
                    loaded.text = QFontDatabase::applicationFontFamilies(id).value(0);
            }
            if (!loaded.text.isEmpty())
                break;
        }
        const int iconId = QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontFile));
        if (iconId >= 0)
            loaded.icons = QFontDatabase::applicationFontFamilies(iconId).value(0);
        return loaded;
    }();
    return fonts;
}

// Marks the widget that holds the focus with the property "keyboardFocus"
// when the keyboard put it there (Tab, Shift+Tab, a shortcut), so that the
// focus ring shows for keyboard users only and never after a mouse click.
class KeyboardFocusMarker : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the application, this sees the events of its widgets before they do. It passes
    // them on to the base class, which does not consume them.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            if (auto widget = qobject_cast<QWidget *>(watched)) {
                const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
                // A FocusOut gives false whatever its reason, so the mark leaves together with the
                // focus.
                const bool keyboard = event->type() == QEvent::FocusIn
                                      && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
                                          || reason == Qt::ShortcutFocusReason);
                // Repolishing is costly, so it happens only on a real change. A widget never
                // marked before has no such property, which reads as false and needs no work on a
                // mouse click.
                if (widget->property(kKeyboardFocusProperty).toBool() != keyboard) {
                    widget->setProperty(kKeyboardFocusProperty, keyboard);
                    // Style sheets read dynamic properties only when polished.
                    widget->style()->unpolish(widget);
                    widget->style()->polish(widget);
                    widget->update();
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Writes a colour in style sheet syntax with alpha as 0 to 255: ink at opacity 0.12 becomes
// "rgba(16, 35, 30, 31)".
QString css(const QColor &c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

} // namespace

QColor withOpacity(QRgb rgb, qreal opacity)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(float(opacity));
    return c;
}

bool showsKeyboardFocus(const QWidget *widget)
{
    return widget->hasFocus() && widget->property(kKeyboardFocusProperty).toBool();
}

bool loadAppFonts()
{
    const LoadedFonts &fonts = loadedFonts();
    return !fonts.text.isEmpty() && !fonts.icons.isEmpty();
}

QString textFontFamily()
{
    // Without a registered file the plain family name is still handed to QFont, so a copy
    // installed elsewhere on the system can match.
    const QString &family = loadedFonts().text;
    return family.isEmpty() ? QStringLiteral("Roboto") : family;
}

QString iconFontFamily()
{
    const QString &family = loadedFonts().icons;
    return family.isEmpty() ? QStringLiteral("Material Icons") : family;
}

// QFont has no line height, so lineHeight is not carried over; whoever lays out the text has to
// apply it.
QFont TextStyle::font() const
{
    QFont f(textFontFamily());
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    // Absolute spacing is in pixels added after each letter, so -2.4 pulls letters together. Zero
    // leaves the font's own spacing alone.
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setKerning(true);
    return f;
}

QFont iconFont(int pixelSize)
{
    QFont f(iconFontFamily());
    f.setPixelSize(pixelSize);
    // The icon code points lie in Unicode's private use area, where another font may hold an
    // unrelated glyph. Merging is off so that Qt does not borrow one.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

QIcon glyphIcon(char16_t glyph, QColor colour, int pixelSize)
{
    QIcon icon;
    // One pixmap for each pixel ratio: a 24 pixel icon is stored as 24x24 and as 48x48, and QIcon
    // picks the fitting one.
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(int(pixelSize * ratio), int(pixelSize * ratio));
        // Must be set before the painter starts. It then works in logical pixels, so the same font
        // size and rectangle serve both ratios.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(iconFont(pixelSize));
        painter.setPen(colour);
        painter.drawText(QRectF(0, 0, pixelSize, pixelSize), Qt::AlignCenter, QString(QChar(glyph)));
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal);
        // Giving the disabled state the same pixmap keeps the style from generating a greyed one;
        // the caller's colour holds in both states.
        icon.addPixmap(pixmap, QIcon::Disabled);
    }
    return icon;
}

AppTheme buildAppTheme()
{
    loadAppFonts();
    AppTheme theme;

    const QColor forest = QColor::fromRgba(palette::forest);
    const QColor paper = QColor::fromRgba(palette::paper);
    const QColor ink = QColor::fromRgba(palette::ink);
    QPalette &p = theme.palette;
    p.setColor(QPalette::Window, paper);
    p.setColor(QPalette::WindowText, ink);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, paper);
    p.setColor(QPalette::Text, ink);
    p.setColor(QPalette::PlaceholderText, withOpacity(palette::ink, 0.5));
    p.setColor(QPalette::Button, forest);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Highlight, forest);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, forest);
    p.setColor(QPalette::ToolTipBase, ink);
    p.setColor(QPalette::ToolTipText, Qt::white);
    // The calls without a group write every colour group, so the disabled colours have to follow
    // them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withOpacity(palette::ink, 0.38));
    p.setColor(QPalette::Disabled, QPalette::Button, withOpacity(palette::ink, 0.12));

    theme.font = TextStyle::bodyMedium().font();

    // The @ words are placeholders filled in below. The keyboardFocus selectors must spell the
    // name in kKeyboardFocusProperty, and the boolean property compares as the text "true".
    QString sheet = QStringLiteral(R"(
QDialog { background: @paper; }
QPushButton {
    background: @forest; color: white; border: none; border-radius: 18px;
    min-height: 54px; min-width: 48px; padding: 0 24px;
    font-size: 16px; font-weight: 700;
}
QPushButton:hover { background: @hover; }
QPushButton:pressed { background: @pressed; }
QPushButton:disabled { background: @disabledFill; color: @disabledText; }
QPushButton[keyboardFocus="true"] { border: 2px solid @ink; }
QPushButton[variant="text"] {
    background: transparent; color: @forest; min-height: 40px; min-width: 48px;
    padding: 0 12px; border-radius: 20px; font-size: 14px; font-weight: 500;
}
QPushButton[variant="text"]:hover { background: @textHover; }
QPushButton[variant="text"]:pressed { background: @textPressed; }
QPushButton[variant="text"][keyboardFocus="true"] { border: 2px solid @forest; }
QToolButton[variant="icon"] { border: none; border-radius: 24px; background: transparent; }
QToolButton[variant="icon"]:hover { background: @iconHover; }
QToolButton[variant="icon"]:pressed { background: @iconPressed; }
QToolButton[variant="icon"][keyboardFocus="true"] { border: 2px solid @forest; }
QLineEdit, QPlainTextEdit, QTextEdit {
    background: white; border: none; border-radius: 18px; padding: 12px 16px;
    color: @ink; selection-background-color: @forest; selection-color: white; font-size: 16px;
}
QToolTip { background: @ink; color: white; border: none; padding: 6px 8px; }
)");
    // Tokens are replaced as plain text, one after another, so none may be the beginning of
    // another: a token "@text" placed first would also eat the start of "@textHover". The hover
    // and pressed fills derive from forest, whose HSV value of 79 goes to about 93 with
    // lighter(118) and about 66 with darker(120).
    const std::pair<const char *, QColor> colours[] = {
        {"@paper", paper},
        {"@forest", forest},
        {"@hover", forest.lighter(118)},
        {"@pressed", forest.darker(120)},
        {"@disabledFill", withOpacity(palette::ink, 0.12)},
        {"@disabledText", withOpacity(palette::ink, 0.38)},
        {"@textHover", withOpacity(palette::forest, 0.08)},
        {"@textPressed", withOpacity(palette::forest, 0.14)},
        {"@iconHover", withOpacity(palette::ink, 20 / 255.0)},
        {"@iconPressed", withOpacity(palette::ink, 36 / 255.0)},
        {"@ink", ink},
    };
    for (const auto &[token, colour] : colours)
        sheet.replace(QLatin1String(token), css(colour));
    theme.styleSheet = sheet;
    return theme;
}

void applyAppTheme(QApplication &application)
{
    const AppTheme theme = buildAppTheme();
    // The style goes first because changing it can reset the palette. The application takes
    // ownership of it; if Fusion cannot be created, the current style stays.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        application.setStyle(fusion);
    application.setPalette(theme.palette);
    application.setFont(theme.font);
    application.setStyleSheet(theme.styleSheet);
    // A second call renews the look without adding a second filter. The marker belongs to the
    // application, and QPointer turns null when it is destroyed, so a later application object
    // gets its own.
    static QPointer<KeyboardFocusMarker> marker;
    if (!marker) {
        marker = new KeyboardFocusMarker(&application);
        application.installEventFilter(marker);
    }
}
