#pragma once

#include "domain/models.h"
#include "media/media_kind.h"

#include <QDateTime>
#include <QSet>
#include <QStackedWidget>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

class AppController;
class EventNotice;
class GalleryPage;
class MediaPlayer;
class PhotoView;
class PlayerView;
class ThumbnailCache;
struct ReceiverEvent;

// The television's own media pages, in front of the receiver layout while
// one is open: the gallery of what arrived, a photo, a playing video or song.
// A photo, video or song that has fully arrived is shown at once (the rest of
// a folder's or a batch's files join its slideshow); mirroring always takes the screen first and
// gives it back to what was shown. While a page is in front, the remote's
// commands come here directly instead of through the platform.
class MediaStage : public QStackedWidget {
    Q_OBJECT

public:
    enum class Page { none, gallery, photo, player };
    Q_ENUM(Page)

    // A photo of a slideshow stays this long.
    static constexpr int kSlideMs = 5000;
    static constexpr qint64 kSeekMs = 10'000;
    // A file begun this soon after the previous one was stored belongs to the
    // same sending run (a folder); without birth times, stored this soon.
    static constexpr qint64 kRunGapMs = 1000;
    static constexpr qint64 kRunFallbackMs = 3000;

    explicit MediaStage(AppController *controller, QWidget *parent = nullptr);
    ~MediaStage() override;

    // Something of ours is to be shown (the receiver screen shows the stage).
    bool isActive() const { return m_page != Page::none; }
    Page page() const { return m_page; }
    // Active, not behind mirroring, and on screen: remote commands are ours.
    bool inFront() const;
    void openGallery();
    // Mirroring holds the screen: playback and slideshows wait meanwhile.
    void setMirroring(bool mirroring);
    // Carries out one remote command on the page in front.
    void handleCommand(RemoteCommand command);
    // The receiver layout's way in: the key and the hint that names it.
    void decorateReceiverFace(QWidget *face);

    const QStringList &playlist() const { return m_playlist; }
    int playlistIndex() const { return m_index; }
    MediaPlayer *player() const { return m_player; }
    PhotoView *photoView() const { return m_photo; }
    GalleryPage *gallery() const { return m_gallery; }

Q_SIGNALS:
    void activeChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void onServerEvent(const ReceiverEvent &event);
    void onArrival(const QString &path, MediaKind kind);
    void announce(const ReceiverEvent &event, int shownMs);
    void openFromGallery(int index);
    void showItem(int index);
    void advance(int step);
    void back();
    void leave();
    void setPage(Page page);
    void restartSlideTimer();
    void reloadGallery();
    bool readyFile(const QString &path, const QDateTime &modified) const;
    QStringList looseMedia() const;

    AppController *m_controller;
    QString m_folder;
    QThreadPool m_pool;
    ThumbnailCache *m_thumbnails;
    MediaPlayer *m_player;
    GalleryPage *m_gallery;
    PhotoView *m_photo;
    PlayerView *m_playerView;
    EventNotice *m_notice;

    Page m_page = Page::none;
    QStringList m_playlist;
    int m_index = -1;
    QString m_album;          // the album the playlist is, when it is one
    QStringList m_run;        // the files of the sending run being shown, in order
    // When the last file was reported stored, and when its last byte was
    // written (ms since the epoch; -1: not known). Kept as numbers: every
    // file of a folder compares them, and a local QDateTime asks for the
    // time zone at each step.
    qint64 m_lastArrivalMs = -1;
    qint64 m_lastWrittenMs = -1;
    bool m_slideshow = false; // photos move on by themselves
    bool m_slidesPaused = false;
    bool m_fromGallery = false;
    QTimer m_slideTimer;
    bool m_mirroring = false;
    bool m_resumeAfterMirroring = false;
    // Files reported complete since start: a file that changed a moment ago
    // without such a report may still be arriving and is not listed.
    QSet<QString> m_arrived;
};
