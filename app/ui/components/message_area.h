#pragma once

#include <QWidget>

class AppController;
class TextLabel;
class QPushButton;

// The controller's current message: `error` when present, else `notice`, on
// a banner tinted for its kind, with "Kapat" to dismiss both. Takes no room
// when there is nothing to say. Follows the controller by itself.
class MessageArea : public QWidget {
    Q_OBJECT

public:
    explicit MessageArea(AppController *controller, QWidget *parent = nullptr);

    void refresh();
    // The text on the banner; empty when none is shown.
    QString shownText() const;
    QColor tint() const { return m_tint; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppController *m_controller;
    TextLabel *m_text;
    QPushButton *m_close;
    QColor m_tint;
};
