/*
 * Turns mouse and key presses into one action and paints the feedback for them. A left press
 * starts the ripple and sets m_pressed, and the release that follows reaches activate() if it lies
 * inside; keys call activate() directly. The animation holds no drawing of its own: each value it
 * produces asks for a repaint, and paintEvent derives the splash from its current value and state.
 */
#include "ui/components/ink_surface.h"

#include "ui/components/accessibility.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

InkSurface::InkSurface(QColor fill, qreal radius, std::function<void()> action, QWidget *parent)
    : QWidget(parent),
      m_fill(fill),
      m_radius(radius),
      m_action(std::move(action)),
      m_ripple(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    installAccessibility();
    m_ripple->setStartValue(0.0);
    m_ripple->setEndValue(1.0);
    m_ripple->setDuration(450);
    m_ripple->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_ripple, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    // Asks for a repaint once the animation has left the Running state, so that paintEvent can
    // leave the splash out.
    connect(m_ripple, &QVariantAnimation::finished, this, qOverload<>(&QWidget::update));
}

void InkSurface::startRipple(QPointF centre)
{
    m_rippleCentre = centre;
    // Starting a running animation does nothing, so it is stopped first to make a quick second tap
    // spread from zero.
    m_ripple->stop();
    m_ripple->start();
}

void InkSurface::activate()
{
    Q_EMIT activated();
    if (m_action)
        m_action();
}

void InkSurface::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    startRipple(event->position());
}

void InkSurface::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return QWidget::mouseReleaseEvent(event);
    // Cleared before the action runs, so the surface is already out of its pressed state when a
    // page or dialog opens.
    m_pressed = false;
    update();
    if (rect().contains(event->position().toPoint()))
        activate();
}

void InkSurface::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Select:
        // A key has no touch point, so the ripple starts in the middle, and the action does not
        // wait for the key's release.
        startRipple(QRectF(rect()).center());
        activate();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void InkSurface::focusInEvent(QFocusEvent *event)
{
    update();
    QWidget::focusInEvent(event);
}

void InkSurface::focusOutEvent(QFocusEvent *event)
{
    update();
    QWidget::focusOutEvent(event);
}

void InkSurface::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double click is not a second tap: acting on it
    // would open a page or a dialog twice (or close the one just opened).
    if (event->button() == Qt::LeftButton)
        startRipple(event->position());
    // m_pressed stays false here, so the release that ends the double click goes to QWidget and
    // activates nothing.
    event->accept();
}

void InkSurface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(shape, m_fill);

    const QColor overlay = QColor::fromRgba(palette::ink);
    painter.setClipPath(shape);
    if (underMouse() && isEnabled())
        painter.fillPath(shape, withOpacity(overlay.rgba(), 0.04));
    // While the button is held past the 450 ms the animation has stopped at 1, and m_pressed alone
    // keeps the full splash visible.
    if (m_ripple->state() == QAbstractAnimation::Running || m_pressed) {
        const qreal t = m_ripple->currentValue().toReal();
        // The distance to the farthest corner: a tap at (50, 30) on a 200 × 60 surface gives dx
        // 150, dy 30 and a reach of about 153.
        const qreal dx = std::max(m_rippleCentre.x(), width() - m_rippleCentre.x());
        const qreal dy = std::max(m_rippleCentre.y(), height() - m_rippleCentre.y());
        const qreal reach = std::hypot(dx, dy);
        // The splash fades as it reaches the far corner unless still held.
        const qreal opacity = m_pressed ? 0.12 : 0.12 * (1 - t);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(overlay.rgba(), opacity));
        painter.drawEllipse(m_rippleCentre, reach * t, reach * t);
    }
    painter.setClipping(false);
    if (showsKeyboardFocus(this)) {
        painter.setPen(QPen(QColor::fromRgba(palette::forest), 2));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the width of the 2-pixel pen, so the ring is not cut off at the widget's
        // edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), m_radius, m_radius);
    }
}
