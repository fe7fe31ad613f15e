/*
 * Floats one message over the bottom of its page and hides it when a single-shot timer runs out.
 * showMessage() sets the text, places the box for it and starts the timer; an event filter on the
 * page places it again when the page is resized.
 */
#include "ui/components/transient_notice.h"

#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

namespace {
constexpr int kMargin = 16;
constexpr int kMaxWidth = 560;
} // namespace

TransientNotice::TransientNotice(QWidget *page) : QWidget(page), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("transientNotice"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Clicks go through to the page beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    m_text = new TextLabel(QString(), TextStyle::bodyMedium().withLineHeight(0), Qt::white, this);
    m_text->setWordWrap(true);
    row->addWidget(m_text);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QWidget::hide);
    page->installEventFilter(this);
    hide();
}

void TransientNotice::showMessage(const QString &text, std::chrono::milliseconds duration)
{
    m_text->setText(text);
    // After the text is set, since the height depends on how it wraps.
    place();
    show();
    raise();
    // Starting a running timer begins its time anew.
    m_timer->start(duration);
}

QString TransientNotice::text() const { return isVisible() ? m_text->text() : QString(); }

void TransientNotice::place()
{
    QWidget *page = parentWidget();
    // A page 400 wide gives 368, one 1000 wide gives the full 560 at x = 220.
    const int width = std::min(kMaxWidth, page->width() - 2 * kMargin);
    const int height = layout()->totalHeightForWidth(width);
    setGeometry((page->width() - width) / 2, page->height() - kMargin - height, width, height);
}

void TransientNotice::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::ink));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

bool TransientNotice::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden notice can wait: showMessage() places it before showing it.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QWidget::eventFilter(watched, event);
}
