/*
 * Paints a translucent disc filling a fixed square widget that takes neither clicks nor focus; the
 * constructor replaces the alpha of the colour it is given.
 */
#include "ui/components/glow.h"

#include <QPainter>

Glow::Glow(QColor colour, int diameter, QWidget *parent) : QWidget(parent), m_colour(colour)
{
    m_colour.setAlphaF(0.35f);
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void Glow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colour);
    painter.drawEllipse(QRectF(rect()));
}
