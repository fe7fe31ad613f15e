#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QIcon;
class QWidget;

// The named colours of the screens. The end-to-end tests find things on
// screenshots by these: the build writes them out for the scripts
// (tests/e2e/palette.cpp), so a colour is named here and nowhere else.
namespace palette {
inline constexpr QRgb forest = 0xFF174F43;
inline constexpr QRgb coral = 0xFFFF8B68;
inline constexpr QRgb paper = 0xFFF6F5EF;
inline constexpr QRgb ink = 0xFF10231E;
inline constexpr QRgb mint = 0xFF8FE3C2;
inline constexpr QRgb noticeTint = 0xFFDDF4EA;
inline constexpr QRgb errorTint = 0xFFFFE4E0;
// The home screen's cards: mint, peach, butter and lavender.
inline constexpr QRgb sendTint = 0xFFD9F4EA;
inline constexpr QRgb remoteTint = 0xFFFFE7DF;
inline constexpr QRgb textTint = 0xFFFFF0C9;
inline constexpr QRgb mirrorTint = 0xFFE3E4FB;
} // namespace palette

// `rgb` with its alpha replaced by `opacity` (0..1).
QColor withOpacity(QRgb rgb, qreal opacity);

// The app's one light look: palette, style sheet and text font.
struct AppTheme {
    QPalette palette;
    QString styleSheet;
    QFont font;
};

AppTheme buildAppTheme();
// Puts buildAppTheme() on the whole application (fonts are loaded first).
void applyAppTheme(QApplication &application);

// The dynamic property that applyAppTheme() keeps true on the widget the
// keyboard moved the focus to (and false otherwise); style sheets select it.
inline constexpr char kKeyboardFocusProperty[] = "keyboardFocus";
// True when `widget` holds the focus and the keyboard put it there: the
// condition for drawing a focus ring.
bool showsKeyboardFocus(const QWidget *widget);

// Registers Roboto and the Material icon font with Qt once; true when both
// families are available afterwards.
bool loadAppFonts();
QString textFontFamily();
QString iconFontFamily();

// The text styles. Sizes are logical pixels; line height is a multiple of
// the size (0 = the font's own).
struct TextStyle {
    int pixelSize = 14;
    int weight = 400;
    qreal letterSpacing = 0;
    qreal lineHeight = 0;

    QFont font() const;

    static TextStyle displayLarge() { return {57, 800, -2.4, 0}; }
    static TextStyle displayMedium() { return {45, 800, -1.8, 0}; }
    static TextStyle headlineLarge() { return {32, 800, -1.0, 0}; }
    static TextStyle headlineMedium() { return {28, 700, -0.6, 0}; }
    static TextStyle headlineSmall() { return {24, 400, 0, 0}; }
    static TextStyle titleLarge() { return {22, 700, 0, 0}; }
    static TextStyle titleMedium() { return {16, 500, 0.15, 0}; }
    static TextStyle bodyLarge() { return {16, 400, 0.5, 1.45}; }
    static TextStyle bodyMedium() { return {14, 400, 0.25, 1.4}; }
    static TextStyle labelLarge() { return {14, 500, 0.1, 0}; }

    TextStyle withWeight(int w) const
    {
        TextStyle s = *this;
        s.weight = w;
        return s;
    }
    TextStyle withSize(int px) const
    {
        TextStyle s = *this;
        s.pixelSize = px;
        return s;
    }
    TextStyle withLineHeight(qreal h) const
    {
        TextStyle s = *this;
        s.lineHeight = h;
        return s;
    }
    TextStyle withLetterSpacing(qreal l) const
    {
        TextStyle s = *this;
        s.letterSpacing = l;
        return s;
    }
};

// Material icon code points used by the screens.
namespace icons {
inline constexpr char16_t connectedTv = 0xe998;
inline constexpr char16_t tv = 0xe333;
inline constexpr char16_t castConnected = 0xe308;
inline constexpr char16_t wifi = 0xe63e;
inline constexpr char16_t gamePad = 0xea28; // sports_esports
inline constexpr char16_t send = 0xe163;
inline constexpr char16_t linkOff = 0xe16f;
inline constexpr char16_t radar = 0xf04e;
inline constexpr char16_t arrowBack = 0xe5c4;
inline constexpr char16_t arrowForward = 0xe5e1; // arrow_forward_ios
inline constexpr char16_t textFields = 0xe262;
inline constexpr char16_t document = 0xe873; // description
inline constexpr char16_t folder = 0xe2c7;
inline constexpr char16_t home = 0xe88a;
inline constexpr char16_t chevronUp = 0xe316;
inline constexpr char16_t chevronDown = 0xe313;
inline constexpr char16_t chevronLeft = 0xe314;
inline constexpr char16_t chevronRight = 0xe315;
inline constexpr char16_t volumeDown = 0xe04d;
inline constexpr char16_t volumeUp = 0xe050;
inline constexpr char16_t playArrow = 0xe037;
inline constexpr char16_t errorOutline = 0xe001;
inline constexpr char16_t photoLibrary = 0xe413;
inline constexpr char16_t photo = 0xe410;
inline constexpr char16_t brokenImage = 0xe3ad;
inline constexpr char16_t movie = 0xe02c;
inline constexpr char16_t musicNote = 0xe405;
inline constexpr char16_t pause = 0xe034;
inline constexpr char16_t slideshow = 0xe41b;
inline constexpr char16_t volumeOff = 0xe04f;
inline constexpr char16_t fileGeneric = 0xe24d; // insert_drive_file
} // namespace icons

QFont iconFont(int pixelSize);
// The glyph drawn into an icon for buttons (crisp at the screen's pixel ratio).
QIcon glyphIcon(char16_t glyph, QColor colour, int pixelSize);
