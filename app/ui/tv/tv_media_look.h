#pragma once

#include "ui/theme.h"

#include <QRect>
#include <QString>

class QPainter;
class QWidget;

// The look the television's media pages share: sizes are given for a 1080p
// screen seen from a sofa and scaled with the page's height, so 720p shows
// the same layout.
namespace tvlook {

// The page's scale against 1080 lines.
qreal scale(const QWidget *page);
// `px` (at 1080p) on this page, at least 1.
int px(const QWidget *page, qreal px);
// A font of the theme's text family at that size (1080p pixels) and weight.
QFont font(const QWidget *page, qreal pixelSize, int weight);
QFont icons(const QWidget *page, qreal pixelSize);

// A message in the middle of `area`: a coral icon over a white headline
// and, under it, the detail in white at 70 %.
void drawMessage(QPainter &painter, const QWidget *page, const QRect &area, char16_t icon, const QString &headline,
                 const QString &detail);

// "1:05" or "1:02:03" for a time in milliseconds; "--:--" when unknown.
QString clock(qint64 ms);

} // namespace tvlook
