/*
 * Shows a message box over its parent for a limited time. announce() stores the text, sizes the
 * box, brings it to the front and starts the timer; the timeout or dismiss() clears and hides it.
 * Placement and painting use the same font and padding, both scaled from the parent, so they must
 * change together. The parent must not be null.
 */
#include "ui/tv/event_notice.h"

#include "ui/theme.h"
#include "ui/tv/tv_media_look.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace {
constexpr int kMaxLines = 4;
}

EventNotice::EventNotice(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("eventNotice"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    m_hide.setSingleShot(true);
    connect(&m_hide, &QTimer::timeout, this, &EventNotice::dismiss);
    // No layout manages the notice, so it watches the parent to follow its size.
    parent->installEventFilter(this);
    hide();
}

void EventNotice::announce(const QString &message, int shownMs)
{
    m_message = message;
    setAccessibleName(message);
    place();
    show();
    raise();
    update();
    // Starting a running timer begins it anew, so a message that replaces another gets its full
    // time.
    m_hide.start(shownMs);
}

void EventNotice::dismiss()
{
    m_hide.stop();
    m_message.clear();
    hide();
}

bool EventNotice::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return false;
}

void EventNotice::place()
{
    const QWidget *page = parentWidget();
    const int width = std::min(page->width() - tvlook::px(page, 192), tvlook::px(page, 1400));
    const QFont font = tvlook::font(page, 34, 700);
    const QFontMetrics metrics(font);
    const int pad = tvlook::px(page, 32);
    // The height of 10000 is just ample room: wrapping at the inner width decides the measured
    // height, which is then capped at kMaxLines lines.
    const QRect text = metrics.boundingRect(QRect(0, 0, width - 2 * pad, 10000), Qt::TextWordWrap, m_message);
    const int height = std::min(text.height(), metrics.lineSpacing() * kMaxLines) + 2 * pad;
    setGeometry((page->width() - width) / 2, tvlook::px(page, 56), width, height);
}

void EventNotice::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal radius = tvlook::px(this, 24);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(palette::ink, 0.88));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    const int pad = tvlook::px(parentWidget(), 32);
    painter.setPen(QColor::fromRgba(palette::mint));
    painter.setFont(tvlook::font(parentWidget(), 34, 700));
    // A long text is cut at the box's last line rather than spilling over the picture.
    painter.drawText(rect().adjusted(pad, pad, -pad, -pad), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                     m_message);
}
