#pragma once

#include <QWidget>

class MediaPlayer;
class PlaybackBar;

// A video over the whole screen (fitted, black around it) or, for a song,
// its title on the receiver's ink; the playback bar over the bottom; what
// went wrong in its place when the file cannot be played.
class PlayerView : public QWidget {
    Q_OBJECT

public:
    PlayerView(MediaPlayer *player, QWidget *parent = nullptr);

    PlaybackBar *bar() const { return m_bar; }
    void setTitle(const QString &title);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    MediaPlayer *m_player;
    PlaybackBar *m_bar;
    QString m_title;
};
