#pragma once

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

class MediaPlayer;

// The strip over the bottom of a playing video or song: play or pause, the
// title, the position on a line, "position / duration" and, after a volume
// key, the volume. Any key brings it up; while playing it fades after a few
// seconds, while paused it stays.
class PlaybackBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int kShownMs = 3500;

    PlaybackBar(MediaPlayer *player, QWidget *parent = nullptr);

    // Shows it (again) for kShownMs; `volume` adds the volume to it.
    void reveal(bool volume = false);
    void setTitle(const QString &title);
    bool shown() const { return m_opacity > 0; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void fadeOut();
    void followState();

    MediaPlayer *m_player;
    QString m_title;
    qreal m_opacity = 0;
    bool m_volume = false;
    QTimer m_hide;
    QTimer m_tick;
    QVariantAnimation m_fade;
};
