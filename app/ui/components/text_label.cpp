/*
 * Measures and paints text through one routine, layoutText, so the sizes given to the layout match
 * the lines drawn later. The size hints go through measure(), which caches results; painting lays
 * the text out afresh. A change that alters the unelided size must call forgetMeasures() before
 * updateGeometry(), or the layout would work with stale sizes.
 */
#include "ui/components/text_label.h"

#include "ui/components/accessibility.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

TextLabel::TextLabel(const QString &text, TextStyle style, QColor colour, QWidget *parent)
    : QWidget(parent),
      m_text(text),
      m_style(style),
      m_colour(colour)
{
    setFont(m_style.font());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    installAccessibility();
}

void TextLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    forgetMeasures();
    updateGeometry();
    update();
    announceTextChange(this);
}

void TextLabel::setElideMode(Qt::TextElideMode mode)
{
    // Measuring ignores elision, so the cached sizes stay valid; only minimumSizeHint depends on
    // the mode.
    m_elide = mode;
    updateGeometry();
    update();
}

// Compares the full, uncut width with the current one, which works because measure() passes no
// painter and so never elides.
bool TextLabel::isElided() const { return m_elide != Qt::ElideNone && !m_wrap && measure(0, false).width() > width(); }

void TextLabel::setColour(QColor colour)
{
    m_colour = colour;
    update();
}

void TextLabel::setAlignment(Qt::Alignment alignment)
{
    // Alignment moves the lines but not the measured size, so a repaint is enough.
    m_alignment = alignment;
    update();
}

void TextLabel::setWordWrap(bool wrap)
{
    m_wrap = wrap;
    forgetMeasures();
    // Wrapped text grows taller as it is made narrower.
    QSizePolicy policy(QSizePolicy::Preferred, wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(wrap);
    setSizePolicy(policy);
    updateGeometry();
}

QSizeF TextLabel::layoutText(qreal width, bool wrap, QPainter *painter) const
{
    const QFont font = m_style.font();
    const QFontMetricsF metrics(font);
    const qreal glyphHeight = metrics.ascent() + metrics.descent();
    const qreal advance = m_style.lineHeight > 0 ? m_style.lineHeight * m_style.pixelSize : metrics.lineSpacing();
    // A 16-pixel font at line height 1.5 advances 24 pixels; if its glyphs are 20 high, 2 pixels
    // go above them and 2 below. The lead turns negative when the line height is below the glyph
    // height.
    const qreal lead = (advance - glyphHeight) / 2; // space above the glyphs in each line box

    // A word longer than the line (a name without spaces) is broken where
    // it must rather than drawn past the edge.
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    const bool elide = painter && !wrap && m_elide != Qt::ElideNone;
    qreal y = 0;
    qreal widest = 0;
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    for (QString paragraph : paragraphs) {
        if (elide)
            paragraph = metrics.elidedText(paragraph, m_elide, width);
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // An unwrapped line gets a width it will hardly reach; a wrapped one gets at least 1
            // pixel, even when asked for width 0.
            line.setLineWidth(wrap ? std::max<qreal>(width, 1) : 1e6);
            const qreal lineWidth = line.naturalTextWidth();
            widest = std::max(widest, lineWidth);
            qreal x = 0;
            if (m_alignment & Qt::AlignHCenter)
                x = (width - lineWidth) / 2;
            else if (m_alignment & Qt::AlignRight)
                x = width - lineWidth;
            line.setPosition(QPointF(x, y + lead));
            y += advance;
        }
        layout.endLayout();
        // The line positions already include the height of earlier paragraphs, so each layout is
        // drawn from the label's origin.
        if (painter)
            layout.draw(painter, QPointF(0, 0));
    }
    return QSizeF(widest, y);
}

QSizeF TextLabel::measure(qreal width, bool wrap) const
{
    if (!wrap) {
        if (!m_natural)
            m_natural = layoutText(0, false, nullptr);
        return *m_natural;
    }
    for (const auto &kept : m_wrapped) {
        if (kept && kept->first == width)
            return kept->second;
    }
    // The slots are reused in turn: a fifth width overwrites the one stored first.
    auto &slot = m_wrapped[m_nextWrapped];
    m_nextWrapped = (m_nextWrapped + 1) % kKeptWidths;
    slot = std::pair(width, layoutText(width, true, nullptr));
    return slot->second;
}

void TextLabel::forgetMeasures()
{
    // Needed when the text or the wrapping changes; the style is fixed at construction.
    m_natural.reset();
    m_wrapped.fill(std::nullopt);
}

QSize TextLabel::sizeHint() const
{
    const QSizeF natural = measure(0, false);
    if (!m_wrap)
        return QSize(int(std::ceil(natural.width())), int(std::ceil(natural.height())));
    // Wrapped text prefers its natural width but gives way to its container.
    const int width = std::min(int(std::ceil(natural.width())), 640);
    // Text 900 pixels wide on one line asks for 640 and the height it wraps to there; text 300
    // wide keeps 300.
    return QSize(width, heightForWidth(width));
}

QSize TextLabel::minimumSizeHint() const
{
    if (!m_wrap && m_elide != Qt::ElideNone) {
        // Room for a few characters and the ellipsis.
        const QSize natural = sizeHint();
        const int few = int(std::ceil(QFontMetricsF(m_style.font()).horizontalAdvance(QStringLiteral("Wi…"))));
        // Text shorter than the sample keeps its natural width, so a short name is not given
        // needless room.
        return QSize(std::min(natural.width(), few), natural.height());
    }
    if (!m_wrap)
        return sizeHint();
    const QFontMetricsF metrics(m_style.font());
    const qreal advance = m_style.lineHeight > 0 ? m_style.lineHeight * m_style.pixelSize : metrics.lineSpacing();
    // Width 0 lets a container narrow the wrapped label freely, and the height is that of one
    // line; heightForWidth gives the real height for a width.
    return QSize(0, int(std::ceil(advance)));
}

// Without wrapping the width has no effect, as measure() then returns the natural size.
int TextLabel::heightForWidth(int width) const { return int(std::ceil(measure(width, m_wrap).height())); }

void TextLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(m_colour);
    layoutText(width(), m_wrap, &painter);
}
