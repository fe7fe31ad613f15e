#pragma once

#include <QWidget>

#include <functional>

class QVariantAnimation;

// A rounded, filled surface whose whole area reacts to a tap: a ripple
// spreads from the touch point, clipped to the rounded corners, and the
// action runs when the press is released inside. Enter and Space do the same
// from the keyboard.
class InkSurface : public QWidget {
    Q_OBJECT

public:
    InkSurface(QColor fill, qreal radius, std::function<void()> action, QWidget *parent = nullptr);

    QColor fill() const { return m_fill; }
    // Runs the action as a tap does (for assistive technology).
    void trigger() { activate(); }

Q_SIGNALS:
    void activated();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void activate();
    void startRipple(QPointF centre);

    QColor m_fill;
    qreal m_radius;
    std::function<void()> m_action;
    QVariantAnimation *m_ripple;
    QPointF m_rippleCentre;
    bool m_pressed = false;
};
