/*
 * Draws an arc whose position and length both follow one endlessly looping value from 0 to 1,
 * which runs only while the widget is shown.
 */
#include "ui/components/progress_spinner.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

ProgressSpinner::ProgressSpinner(int diameter, qreal lineWidth, QColor colour, QWidget *parent)
    : QWidget(parent),
      m_lineWidth(lineWidth),
      m_colour(colour),
      m_animation(new QVariantAnimation(this))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TranslucentBackground);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(1400);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ProgressSpinner::showEvent(QShowEvent *) { m_animation->start(); }

void ProgressSpinner::hideEvent(QHideEvent *) { m_animation->stop(); }

void ProgressSpinner::paintEvent(QPaintEvent *)
{
    // The cosine makes the sweep 270 degrees at t = 0, 30 at t = 0.5 and 270 again at t = 1.
    const qreal t = m_animation->currentValue().toReal();
    // The arc turns once per cycle while its length breathes between a short
    // and a long sweep.
    const qreal sweep = 30 + 240 * (0.5 + 0.5 * std::cos(2 * M_PI * t));
    const qreal start = 360 * t * 1.5;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_colour, m_lineWidth);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    // Half the pen lies outside the path, so the box shrinks by that much.
    const qreal inset = m_lineWidth / 2;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise; the minus signs make it run
    // clockwise.
    painter.drawArc(box, int(-start * 16), int(-sweep * 16));
}
