#pragma once

#include <QWidget>

class TextLabel;

// The frame of a feature page: a top bar with the back control and the
// title, the body below it. Back (the button, Escape or Alt+Left) closes the
// page and uncovers what lies under it.
class FeatureScaffold : public QWidget {
    Q_OBJECT

public:
    FeatureScaffold(const QString &title, QWidget *body, QWidget *parent = nullptr);

    QString title() const;
    QWidget *body() const { return m_body; }

private:
    TextLabel *m_title;
    QWidget *m_body;
};
