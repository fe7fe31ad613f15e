#pragma once

#include <QWidget>

#include <chrono>

class QTimer;
class TextLabel;

// A short message floating at the bottom of the page it belongs to, gone by
// itself after a while. Showing another message replaces the current one and
// starts its time again.
class TransientNotice : public QWidget {
    Q_OBJECT

public:
    explicit TransientNotice(QWidget *page);

    void showMessage(const QString &text, std::chrono::milliseconds duration);
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    TextLabel *m_text;
    QTimer *m_timer;
};
