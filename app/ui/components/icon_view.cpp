/*
 * Draws one character of the icon font centred in a fixed square, over a rounded fill once
 * setBackdrop has supplied one.
 */
#include "ui/components/icon_view.h"

#include "ui/theme.h"

#include <QPainter>

IconView::IconView(char16_t glyph, int glyphSize, QColor colour, QWidget *parent)
    : QWidget(parent),
      m_glyph(glyph),
      m_glyphSize(glyphSize),
      m_colour(colour)
{
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
}

void IconView::setBackdrop(QColor fill, int side, qreal radius)
{
    m_fill = fill;
    m_side = side;
    m_radius = radius;
    setFixedSize(sizeHint());
    update();
}

QSize IconView::sizeHint() const
{
    // The larger of the two wins: a glyph of 19 on a backdrop of 40 gives a 40 × 40 widget. With
    // no backdrop the side is 0 and the glyph size decides.
    const int side = std::max(m_side, m_glyphSize);
    return QSize(side, side);
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = rect();
    if (m_side > 0 && m_fill.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_fill);
        painter.drawRoundedRect(box, m_radius, m_radius);
    }
    painter.setFont(iconFont(m_glyphSize));
    painter.setPen(m_colour);
    painter.drawText(box, Qt::AlignCenter, QString(QChar(m_glyph)));
}
