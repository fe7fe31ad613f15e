#pragma once

#include <QWidget>

// A decorative disc of `colour` at 35 % opacity. Ignores input.
class Glow : public QWidget {
    Q_OBJECT

public:
    Glow(QColor colour, int diameter, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
};
