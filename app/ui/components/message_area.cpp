/*
 * Mirrors the controller's messages in a banner. Each changed() signal runs refresh(), which picks
 * the text and tint, shows or hides the widget and decides whether to announce it. The widget
 * keeps no message state beyond its label's text and the tint that paintEvent fills with.
 */
#include "ui/components/message_area.h"

#include "app_controller.h"
#include "ui/components/accessibility.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

MessageArea::MessageArea(AppController *controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto row = new QHBoxLayout(this);
    row->setContentsMargins(18, 8, 8, 8);
    row->setSpacing(12);
    m_text = new TextLabel(QString(), TextStyle::bodyMedium(), QColor::fromRgba(palette::ink), this);
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    m_close = new QPushButton(QStringLiteral("Kapat"), this);
    m_close->setProperty("variant", QStringLiteral("text"));
    m_close->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    // A click touches only the controller; the banner is hidden nowhere but in refresh().
    connect(m_close, &QPushButton::clicked, this, [this] { m_controller->clearMessages(); });
    connect(controller, &AppController::changed, this, &MessageArea::refresh);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    installAccessibility();
    // Picks up a message set before the banner existed, or else hides the empty banner from the
    // start.
    refresh();
}

void MessageArea::refresh()
{
    // An error hides a notice set at the same time.
    const std::optional<QString> &shown = m_controller->error() ? m_controller->error() : m_controller->notice();
    if (!shown) {
        m_text->setText(QString());
        setVisible(false);
        return;
    }
    m_tint = QColor::fromRgba(m_controller->error() ? palette::errorTint : palette::noticeTint);
    // Must be read before setText and setVisible overwrite what it compares. Since changed() may
    // come for other reasons, an unchanged message already on show is not spoken again.
    const bool news = m_text->text() != *shown || isHidden();
    m_text->setText(*shown);
    setVisible(true);
    update();
    // A screen reader speaks each new message where the user is.
    if (news)
        announceAlert(this);
}

QString MessageArea::shownText() const { return m_text->text(); }

void MessageArea::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_tint);
    painter.drawRoundedRect(QRectF(rect()), 18, 18);
}
