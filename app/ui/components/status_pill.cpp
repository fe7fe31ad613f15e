/*
 * Lays an icon and a text side by side in a row and paints the translucent pill behind them, sized
 * by its contents.
 */
#include "ui/components/status_pill.h"

#include "ui/components/icon_view.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPainter>

StatusPill::StatusPill(char16_t icon, const QString &label, QWidget *parent) : QWidget(parent), m_icon(icon)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    row->addWidget(new IconView(icon, 19, QColor::fromRgba(palette::mint), this), 0, Qt::AlignVCenter);
    // A line height of 0 makes TextLabel fall back to the font's own line spacing.
    m_label = new TextLabel(label, TextStyle::bodyMedium().withWeight(600).withLineHeight(0), Qt::white, this);
    row->addWidget(m_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString StatusPill::label() const { return m_label->text(); }

void StatusPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(0xFFFFFFFF, 0.10));
    // Radius 99 on a pill this low rounds the ends fully.
    const qreal radius = std::min<qreal>(99, height() / 2.0);
    // Half the height is the limit in practice: a pill 40 high gets radius 20, and 99 would apply
    // only above a height of 198.
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}
