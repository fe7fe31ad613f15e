#pragma once

#include <QWidget>

class TextLabel;

// A fully rounded label on white at 10 %: a mint icon and a white text.
class StatusPill : public QWidget {
    Q_OBJECT

public:
    StatusPill(char16_t icon, const QString &label, QWidget *parent = nullptr);

    QString label() const;
    char16_t icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char16_t m_icon;
    TextLabel *m_label;
};
