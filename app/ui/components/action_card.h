#pragma once

#include "ui/components/ink_surface.h"

class TextLabel;

// A tinted card of the home screen: icon on a white square, then the title
// and the subtitle at the bottom. A tap anywhere runs the action.
class ActionCard : public InkSurface {
    Q_OBJECT

public:
    ActionCard(QColor tint, char16_t icon, const QString &title, const QString &subtitle, std::function<void()> action,
               QWidget *parent = nullptr);

    QString title() const;
    QString subtitle() const;
    // For a card that shows a state (running or not).
    void setTexts(const QString &title, const QString &subtitle);

private:
    TextLabel *m_title;
    TextLabel *m_subtitle;
};
