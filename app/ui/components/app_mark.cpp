#include "ui/components/app_mark.h"

#include "ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>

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

void AppMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF tile(0, 0, m_size, m_size);
    const qreal radius = 0.3 * m_size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::ink));
    painter.drawRoundedRect(tile, radius, radius);
    painter.setFont(iconFont(qRound(0.52 * m_size)));
    painter.setPen(QColor::fromRgba(palette::mint));
    painter.drawText(tile, Qt::AlignCenter, QString(QChar(icons::connectedTv)));
}
