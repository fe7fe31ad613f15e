/*
 * Lays out a tappable card as one column, with the icon badge at the top and two wrapping labels
 * at the bottom. The tap is left to InkSurface, which receives the action.
 */
#include "ui/components/action_card.h"

#include "ui/components/icon_view.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QVBoxLayout>

ActionCard::ActionCard(QColor tint, char16_t icon, const QString &title, const QString &subtitle,
                       std::function<void()> action, QWidget *parent)
    : InkSurface(tint, 28, std::move(action), parent)
{
    auto column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(0);

    auto badge = new IconView(icon, 30, QColor::fromRgba(palette::ink), this);
    badge->setBackdrop(withOpacity(0xFFFFFFFF, 0.70), 54, 16);
    column->addWidget(badge, 0, Qt::AlignLeft);
    // The stretch takes the spare height, so the badge stays at the top and the texts at the
    // bottom however tall the card grows.
    column->addStretch(1);

    m_title = new TextLabel(title, TextStyle::titleLarge(), QColor::fromRgba(palette::ink), this);
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    column->addSpacing(6);
    m_subtitle = new TextLabel(subtitle, TextStyle::bodyMedium(), withOpacity(palette::ink, 0.62), this);
    m_subtitle->setWordWrap(true);
    column->addWidget(m_subtitle);

    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QString ActionCard::title() const { return m_title->text(); }

QString ActionCard::subtitle() const { return m_subtitle->text(); }

void ActionCard::setTexts(const QString &title, const QString &subtitle)
{
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    // The accessible texts are not bound to the labels; unless they are set along with them, a
    // screen reader would speak the old state.
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}
