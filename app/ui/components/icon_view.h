#pragma once

#include <QWidget>

// One glyph of the icon font, optionally on a filled square, rounded square
// or disc behind it.
class IconView : public QWidget {
    Q_OBJECT

public:
    IconView(char16_t glyph, int glyphSize, QColor colour, QWidget *parent = nullptr);

    // A backdrop of `side` × `side` with corner radius `radius` (side/2 for a disc).
    void setBackdrop(QColor fill, int side, qreal radius);
    char16_t glyph() const { return m_glyph; }
    QColor colour() const { return m_colour; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char16_t m_glyph;
    int m_glyphSize;
    QColor m_colour;
    QColor m_fill = Qt::transparent;
    int m_side = 0;
    qreal m_radius = 0;
};
