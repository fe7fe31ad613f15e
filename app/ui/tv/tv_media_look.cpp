/*
 * Turns sizes given for a 1080-line screen into pixels for the page at hand and paints with them.
 * scale() feeds px(), px() feeds font() and icons(), and drawMessage() measures and paints its
 * icon and two texts with these. Nothing is cached, so a resized page needs only a repaint.
 * clock() stands apart and just formats a time.
 */
#include "ui/tv/tv_media_look.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace tvlook {

// Below 432 lines the factor stays at 0.4, so a tiny page keeps usable sizes; 720 lines give
// 0.667, which makes 96 into 64.
qreal scale(const QWidget *page) { return std::max(0.4, page->height() / 1080.0); }

int px(const QWidget *page, qreal value) { return std::max(1, qRound(value * scale(page))); }

QFont font(const QWidget *page, qreal pixelSize, int weight)
{
    return TextStyle{px(page, pixelSize), weight, 0, 0}.font();
}

QFont icons(const QWidget *page, qreal pixelSize) { return iconFont(px(page, pixelSize)); }

void drawMessage(QPainter &painter, const QWidget *page, const QRect &area, char16_t icon, const QString &headline,
                 const QString &detail)
{
    const int width = std::min(area.width() - px(page, 120), px(page, 1200));
    const int left = area.center().x() - width / 2;
    const int iconSize = px(page, 96);
    QFont headlineFont = font(page, 44, 800);
    QFont detailFont = font(page, 30, 500);
    const QRect headlineBounds =
        QFontMetrics(headlineFont)
            .boundingRect(QRect(left, 0, width, 10000), Qt::AlignHCenter | Qt::TextWordWrap, headline);
    const QRect detailBounds =
        QFontMetrics(detailFont)
            .boundingRect(QRect(left, 0, width, 10000), Qt::AlignHCenter | Qt::TextWordWrap, detail);
    const int gap = px(page, 28);
    // The texts are measured first because the whole block is centred by its height; an empty
    // detail adds neither its gap nor its height, so a lone headline stays centred.
    const int total = iconSize + gap + headlineBounds.height() + (detail.isEmpty() ? 0 : gap + detailBounds.height());
    int y = area.center().y() - total / 2;
    painter.setPen(QColor::fromRgba(palette::coral));
    painter.setFont(icons(page, 96));
    painter.drawText(QRect(left, y, width, iconSize), Qt::AlignCenter, QString(QChar(icon)));
    y += iconSize + gap;
    painter.setPen(Qt::white);
    painter.setFont(headlineFont);
    painter.drawText(QRect(left, y, width, headlineBounds.height()), Qt::AlignHCenter | Qt::TextWordWrap, headline);
    y += headlineBounds.height() + gap;
    if (!detail.isEmpty()) {
        painter.setPen(withOpacity(0xFFFFFFFF, 0.70));
        painter.setFont(detailFont);
        painter.drawText(QRect(left, y, width, detailBounds.height()), Qt::AlignHCenter | Qt::TextWordWrap, detail);
    }
}

QString clock(qint64 ms)
{
    if (ms < 0)
        return QStringLiteral("--:--");
    // Whole seconds, rounded down: 65999 ms is 65 s and reads 1:05, 3723000 ms reads 1:02:03.
    const qint64 seconds = ms / 1000;
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

} // namespace tvlook
