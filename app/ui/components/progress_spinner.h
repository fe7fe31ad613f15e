/*
 * Declares a spinner that ties its animation to show and hide events, so it asks for no repaints
 * while hidden.
 */
#pragma once

#include <QWidget>

class QVariantAnimation;

// An indeterminate circular progress indicator.
class ProgressSpinner : public QWidget {
    Q_OBJECT

public:
    ProgressSpinner(int diameter, qreal lineWidth, QColor colour, QWidget *parent = nullptr);

    qreal lineWidth() const { return m_lineWidth; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal m_lineWidth;
    QColor m_colour;
    // Owned through its QObject parent, this widget.
    QVariantAnimation *m_animation;
};
