/*
 * Draws the app's mark with one routine, paintAppMark, shared by the widget and the icon images,
 * so that both look alike at any size. The widget adds its shadow as a graphics effect, which the
 * images go without.
 */
#include "ui/components/app_mark.h"

#include "ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPixmap>

AppMark::AppMark(int size, QWidget *parent) : QWidget(parent), m_size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    auto shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(size * 0.42);
    shadow->setOffset(0, size * 0.14);
    shadow->setColor(withOpacity(palette::ink, 0.28));
    setGraphicsEffect(shadow);
}

void paintAppMark(QPainter &painter, const QRectF &tile)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Sizes follow the tile's width: a tile 100 wide gets corners of radius 30 and a symbol of
    // size 52.
    const qreal radius = 0.3 * tile.width();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::ink));
    painter.drawRoundedRect(tile, radius, radius);
    painter.setFont(iconFont(qRound(0.52 * tile.width())));
    painter.setPen(QColor::fromRgba(palette::mint));
    painter.drawText(tile, Qt::AlignCenter, QString(QChar(icons::connectedTv)));
    painter.restore();
}

QImage appMarkImage(int side)
{
    // The symbol is a character of the icon font, so the fonts must be loaded before it is drawn.
    loadAppFonts();
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // A little margin, as icon themes expect, so that the corners breathe.
    const qreal margin = side / 16.0;
    paintAppMark(painter, QRectF(margin, margin, side - 2 * margin, side - 2 * margin));
    painter.end();
    return image;
}

QIcon appIcon()
{
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(appMarkImage(side)));
    return icon;
}

void AppMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintAppMark(painter, QRectF(0, 0, m_size, m_size));
}
