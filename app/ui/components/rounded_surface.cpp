/*
 * Fills the widget's whole rectangle with one antialiased rounded shape; colour and radius are
 * fixed at construction, so nothing here requests a repaint.
 */
#include "ui/components/rounded_surface.h"

#include <QPainter>

RoundedSurface::RoundedSurface(QColor colour, qreal radius, QWidget *parent)
    : QWidget(parent),
      m_colour(colour),
      m_radius(radius)
{}

void RoundedSurface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colour);
    painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
}
