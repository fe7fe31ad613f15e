#pragma once

#include <QTimer>
#include <QWidget>

// What the receiver layout's event line would have said, over a photo, a
// video or the gallery: a text sent to the television must be seen even
// when a picture has the screen. It sits at the top, above the pictures and
// clear of the playback bar, and goes after a while on its own.
class EventNotice : public QWidget {
    Q_OBJECT

public:
    // Texts are read, not glanced at: they stay longer.
    static constexpr int kShownMs = 5000;
    static constexpr int kTextShownMs = 12000;

    explicit EventNotice(QWidget *parent);

    void announce(const QString &message, int shownMs = kShownMs);
    void dismiss();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QString m_message;
    QTimer m_hide;
};
