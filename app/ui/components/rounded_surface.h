#pragma once

#include <QColor>
#include <QWidget>

// A plain surface of one colour with rounded corners (cards, dialogs,
// panels); what it holds is laid out on it as on any widget.
class RoundedSurface : public QWidget {
public:
    RoundedSurface(QColor colour, qreal radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_colour;
    qreal m_radius;
};
