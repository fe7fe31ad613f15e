#include "ui/tv/media_stage.h"

#include "app_controller.h"
#include "domain/receiver_event.h"
#include "media/media_kind.h"
#include "media/media_player.h"
#include "media/received_library.h"
#include "media/thumbnail_cache.h"
#include "receiver/file_receiver.h"
#include "receiver/local_tv_server.h"
#include "receiver/phone_listener.h"
#include "ui/components/remote_keys.h"
#include "ui/components/status_pill.h"
#include "ui/theme.h"
#include "ui/tv/event_notice.h"
#include "ui/tv/gallery_page.h"
#include "ui/tv/photo_view.h"
#include "ui/tv/playback_bar.h"
#include "ui/tv/player_view.h"
#include "ui/tv/tv_receiver_screen.h"

#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>

namespace {

// A file that changed this recently without being reported complete may
// still be arriving.
constexpr qint64 kSettleMs = 5000;

QSize screenPixels()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->size() * screen->devicePixelRatio();
    return QSize(1920, 1080);
}

// Keeps the hint at the receiver layout's lower left corner, inside its
// margins, whatever the layout's size.
class CornerHint : public QObject {
public:
    CornerHint(QWidget *face, QWidget *hint) : QObject(hint), m_face(face), m_hint(hint)
    {
        face->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_face && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            place();
        return false;
    }

private:
    void place()
    {
        const QSize size = m_hint->sizeHint();
        m_hint->setGeometry(64, m_face->height() - 46 - size.height(), size.width(), size.height());
        m_hint->raise();
    }
    QWidget *m_face;
    QWidget *m_hint;
};

} // namespace

MediaStage::MediaStage(AppController *controller, QWidget *parent)
    : QStackedWidget(parent),
      m_controller(controller),
      m_thumbnails(new ThumbnailCache(QSize(320, 180), this)),
      m_player(new MediaPlayer(screenPixels(), this))
{
    setObjectName(QStringLiteral("MediaStage"));
    setFocusPolicy(Qt::StrongFocus);
    // Photos and videos are driven by the remote; a mouse pointer left in
    // the middle of the screen would sit on every picture.
    setCursor(Qt::BlankCursor);
    try {
        m_folder = FileReceiver::receivedFolder();
    } catch (...) {
        // Without a documents folder nothing is ever received either.
    }
    // Photos are decoded one at a time, off the loop.
    m_pool.setMaxThreadCount(1);
    m_gallery = new GalleryPage(m_thumbnails, this);
    m_photo = new PhotoView(&m_pool, this);
    m_playerView = new PlayerView(m_player, this);
    addWidget(m_gallery);
    addWidget(m_photo);
    addWidget(m_playerView);
    m_notice = new EventNotice(this);

    m_slideTimer.setSingleShot(true);
    connect(&m_slideTimer, &QTimer::timeout, this, [this] {
        if (m_page == Page::photo && m_playlist.size() > 1)
            advance(1);
        else
            restartSlideTimer(); // alone so far: the rest of the folder may follow
    });
    connect(m_player, &MediaPlayer::finished, this, [this] {
        if (m_slideshow && m_page == Page::player && m_playlist.size() > 1)
            advance(1);
    });
    if (controller->server()) {
        connect(controller->server(), &LocalTvServer::events, this, &MediaStage::onServerEvent);
        // Loading GStreamer costs a video's first frame most of a second on
        // a television that has not played one yet; begun while the file's
        // bytes still come, it is done by the last one. Not at start, where
        // it would keep an idle television's memory high for nothing.
        const auto arriving = [](const QString &target) {
            const MediaKind kind = mediaKindByName(target);
            if (kind == MediaKind::Video || kind == MediaKind::Audio)
                MediaPlayer::prepare();
        };
        connect(controller->server(), &LocalTvServer::fileArriving, this, arriving);
        // What phones send is shown the same way.
        if (PhoneListener *phones = controller->server()->findChild<PhoneListener *>()) {
            connect(phones, &PhoneListener::events, this, &MediaStage::onServerEvent);
            connect(phones, &PhoneListener::fileArriving, this, arriving);
        }
    }
    // Remote commands while a page of ours is in front: handled here, not
    // handed to the platform's key injection (which would bring them back as
    // key presses a second time, and does not exist on every box).
    controller->setRemoteHandler([this](const QString &name) {
        const std::optional<RemoteCommand> command = remoteCommandFromName(name);
        if (!command || !inFront())
            return false;
        QMetaObject::invokeMethod(
            this, [this, command] { handleCommand(*command); }, Qt::QueuedConnection);
        return true;
    });
}

MediaStage::~MediaStage()
{
    m_controller->setRemoteHandler(nullptr);
    m_pool.clear();
    m_pool.waitForDone();
}

bool MediaStage::inFront() const { return isActive() && !m_mirroring && isVisible(); }

void MediaStage::decorateReceiverFace(QWidget *face)
{
    auto hint = new StatusPill(icons::photoLibrary, QStringLiteral("Alınanlar için aşağı tuşuna bas"), face);
    hint->setObjectName(QStringLiteral("galleryHint"));
    new CornerHint(face, hint);
    hint->show();
    auto shortcut = new QShortcut(QKeySequence(Qt::Key_Down), face, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &MediaStage::openGallery);
}

void MediaStage::keyPressEvent(QKeyEvent *event)
{
    // Nothing on these pages takes Space for itself: it is play/pause here.
    const std::optional<RemoteCommand> command =
        event->key() == Qt::Key_Space ? RemoteCommand::playPause : remoteCommandForKey(event->key());
    if (!command || !isActive()) {
        QStackedWidget::keyPressEvent(event);
        return;
    }
    handleCommand(*command);
}

bool MediaStage::readyFile(const QString &path, const QDateTime &modified) const
{
    return m_arrived.contains(path) || modified.msecsTo(QDateTime::currentDateTime()) > kSettleMs;
}

QStringList MediaStage::looseMedia() const
{
    QStringList files;
    const auto ready = [this](const QString &path, const QDateTime &modified) { return readyFile(path, modified); };
    for (const ReceivedItem &item : scanReceived(m_folder, ready)) {
        if (!item.album && item.kind != MediaKind::Other)
            files.append(item.path);
    }
    return files;
}

void MediaStage::reloadGallery()
{
    const auto ready = [this](const QString &path, const QDateTime &modified) { return readyFile(path, modified); };
    m_gallery->setItems(m_folder.isEmpty() ? QList<ReceivedItem>() : scanReceived(m_folder, ready));
}

void MediaStage::openGallery()
{
    if (m_mirroring)
        return;
    m_player->close();
    m_photo->clear();
    m_slideTimer.stop();
    m_fromGallery = false;
    reloadGallery();
    setPage(Page::gallery);
}

void MediaStage::onServerEvent(const ReceiverEvent &event)
{
    switch (event.type) {
    case ReceiverEventType::text:
        announce(event, EventNotice::kTextShownMs);
        return;
    case ReceiverEventType::paired:
        announce(event, EventNotice::kShownMs);
        return;
    case ReceiverEventType::file:
        break;
    case ReceiverEventType::remote:
    case ReceiverEventType::mirror:
        // Keys act on the page itself; mirroring takes the whole screen.
        return;
    }
    // Reported after the last byte was stored and the file closed.
    const QString path = !event.storedPath.isEmpty() ? event.storedPath
                         : m_folder.isEmpty()        ? QString()
                                                     : locateReceived(m_folder, event.message);
    if (!path.isEmpty())
        m_arrived.insert(path);
    const MediaKind kind = path.isEmpty() ? MediaKind::Other : mediaKindOfFile(path);
    if (kind == MediaKind::Other)
        announce(event, EventNotice::kShownMs);
    if (!path.isEmpty())
        onArrival(path, kind);
}

void MediaStage::announce(const ReceiverEvent &event, int shownMs)
{
    // Over the receiver layout the event line says it already.
    if (isActive() && !m_mirroring)
        m_notice->announce(TvReceiverScreen::_receiverMessage(event), shownMs);
}

void MediaStage::onArrival(const QString &path, MediaKind kind)
{
    // One run of a companion's sending (a folder, or several files at once):
    // each file is begun right after the one before it was answered. A file
    // system that keeps no birth time leaves the time between completions.
    // Both ends come from the file system where it can tell them (this
    // file's birth, the last one's final write): a loop held up while the
    // disk is busy hears of arrivals late, and would otherwise join a file
    // sent seconds later to the run before it.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QFileInfo info(path);
    const QDateTime birth = info.birthTime();
    const qint64 born = birth.isValid() ? birth.toMSecsSinceEpoch() : -1;
    const QDateTime written = info.lastModified();
    const bool sameRun = m_lastArrivalMs >= 0
                         && (born >= 0 && m_lastWrittenMs >= 0 ? born <= m_lastWrittenMs + kRunGapMs
                                                               : now - m_lastArrivalMs <= kRunFallbackMs);
    m_lastArrivalMs = now;
    m_lastWrittenMs = written.isValid() ? written.toMSecsSinceEpoch() : -1;
    if (kind == MediaKind::Other) {
        if (m_page == Page::gallery)
            reloadGallery();
        return;
    }
    // Mirroring holds the screen; what arrived meanwhile waits in the gallery.
    if (m_mirroring)
        return;
    const bool showing = m_page == Page::photo || m_page == Page::player;
    if (sameRun && showing && !m_fromGallery && !m_run.isEmpty()) {
        // The next file of the run being shown joins its slideshow.
        const QString current = m_playlist.value(m_index);
        m_run.append(path);
        m_playlist = m_run;
        m_index = int(m_playlist.indexOf(current));
        m_slideshow = true;
        if (!m_slideTimer.isActive())
            restartSlideTimer();
        return;
    }
    m_fromGallery = false;
    m_slidesPaused = false;
    m_slideshow = false;
    m_album.clear();
    m_run = QStringList{path};
    // Newest first: right goes back in time through what came before.
    m_playlist = looseMedia();
    m_playlist.removeAll(path);
    m_playlist.prepend(path);
    showItem(0);
}

void MediaStage::openFromGallery(int index)
{
    const QList<ReceivedItem> &items = m_gallery->items();
    if (index < 0 || index >= items.size())
        return;
    m_run.clear();
    const ReceivedItem &item = items[index];
    m_fromGallery = true;
    m_slidesPaused = false;
    if (item.album) {
        m_album = item.path;
        m_slideshow = true;
        m_playlist = albumMembers(item.path, [this](const QString &p, const QDateTime &m) { return readyFile(p, m); });
        if (m_playlist.isEmpty())
            return;
        showItem(0);
        return;
    }
    m_album.clear();
    m_slideshow = false;
    m_playlist.clear();
    for (const ReceivedItem &other : items) {
        if (!other.album && (other.kind != MediaKind::Other || other.path == item.path))
            m_playlist.append(other.path);
    }
    showItem(int(m_playlist.indexOf(item.path)));
}

void MediaStage::showItem(int index)
{
    if (index < 0 || index >= m_playlist.size())
        return;
    m_index = index;
    const QString path = m_playlist[index];
    const QFileInfo info(path);
    MediaKind kind = info.exists() ? mediaKindOfFile(path) : mediaKindByName(path);
    // A file that is no longer there, or empty, is the photo page's message.
    if (!info.exists() || info.size() == 0)
        kind = MediaKind::Photo;
    m_slideTimer.stop();
    if (kind == MediaKind::Video || kind == MediaKind::Audio) {
        m_photo->clear();
        m_playerView->setTitle(info.fileName());
        m_player->open(path);
        m_playerView->bar()->reveal();
        setPage(Page::player);
        return;
    }
    m_player->close();
    m_photo->showPhoto(path); // an unknown type becomes its message there
    setPage(Page::photo);
    restartSlideTimer();
}

void MediaStage::restartSlideTimer()
{
    if (m_slideshow && !m_slidesPaused && !m_mirroring && m_page == Page::photo)
        m_slideTimer.start(kSlideMs);
    else
        m_slideTimer.stop();
}

void MediaStage::advance(int step)
{
    if (m_playlist.isEmpty())
        return;
    int next = m_index + step;
    if (m_slideshow)
        next = (next % int(m_playlist.size()) + int(m_playlist.size())) % int(m_playlist.size());
    if (next < 0 || next >= m_playlist.size())
        return;
    showItem(next);
}

void MediaStage::back()
{
    if ((m_page == Page::photo || m_page == Page::player) && m_fromGallery) {
        m_player->close();
        m_photo->clear();
        m_slideTimer.stop();
        const QString opened = m_album.isEmpty() ? m_playlist.value(m_index) : m_album;
        reloadGallery();
        const QList<ReceivedItem> &items = m_gallery->items();
        for (int i = 0; i < items.size(); ++i) {
            if (items[i].path == opened)
                m_gallery->setCurrent(i);
        }
        m_fromGallery = false;
        setPage(Page::gallery);
        return;
    }
    leave();
}

void MediaStage::leave()
{
    m_player->close();
    m_photo->clear();
    m_slideTimer.stop();
    m_playlist.clear();
    m_run.clear();
    m_index = -1;
    m_album.clear();
    m_slideshow = false;
    m_fromGallery = false;
    m_gallery->setItems({});
    m_notice->dismiss();
    setPage(Page::none);
}

void MediaStage::setPage(Page page)
{
    const bool wasActive = isActive();
    m_page = page;
    switch (page) {
    case Page::gallery:
        setCurrentWidget(m_gallery);
        break;
    case Page::photo:
        setCurrentWidget(m_photo);
        break;
    case Page::player:
        setCurrentWidget(m_playerView);
        break;
    case Page::none:
        break;
    }
    // The page turned to comes to the top; a notice stays over it.
    if (m_notice->isVisible())
        m_notice->raise();
    if (wasActive != isActive())
        Q_EMIT activeChanged();
    if (isActive() && isVisible())
        setFocus(Qt::OtherFocusReason);
}

void MediaStage::setMirroring(bool mirroring)
{
    if (mirroring == m_mirroring)
        return;
    m_mirroring = mirroring;
    if (mirroring) {
        m_resumeAfterMirroring =
            m_player->state() == MediaPlayer::State::Playing || m_player->state() == MediaPlayer::State::Loading;
        if (m_resumeAfterMirroring)
            m_player->pause();
        m_slideTimer.stop();
        return;
    }
    if (m_resumeAfterMirroring)
        m_player->play();
    m_resumeAfterMirroring = false;
    restartSlideTimer();
    if (isActive() && isVisible())
        setFocus(Qt::OtherFocusReason);
}

void MediaStage::handleCommand(RemoteCommand command)
{
    if (!isActive() || m_mirroring)
        return;
    if (command == RemoteCommand::home) {
        leave();
        return;
    }
    if (command == RemoteCommand::back) {
        back();
        return;
    }
    switch (m_page) {
    case Page::gallery:
        switch (command) {
        case RemoteCommand::up:
            m_gallery->move(0, -1);
            break;
        case RemoteCommand::down:
            m_gallery->move(0, 1);
            break;
        case RemoteCommand::left:
            m_gallery->move(-1, 0);
            break;
        case RemoteCommand::right:
            m_gallery->move(1, 0);
            break;
        case RemoteCommand::select:
        case RemoteCommand::playPause:
            openFromGallery(m_gallery->current());
            break;
        default:
            break;
        }
        break;
    case Page::photo:
        switch (command) {
        case RemoteCommand::left:
            advance(-1);
            break;
        case RemoteCommand::right:
            advance(1);
            break;
        case RemoteCommand::select:
        case RemoteCommand::playPause:
            // Holds the slideshow on this photo, or lets it go on.
            m_slidesPaused = !m_slidesPaused;
            restartSlideTimer();
            break;
        default:
            break;
        }
        break;
    case Page::player:
        switch (command) {
        case RemoteCommand::select:
        case RemoteCommand::playPause:
            m_player->togglePause();
            m_playerView->bar()->reveal();
            break;
        case RemoteCommand::left:
            m_player->seekBy(-kSeekMs);
            m_playerView->bar()->reveal();
            break;
        case RemoteCommand::right:
            m_player->seekBy(kSeekMs);
            m_playerView->bar()->reveal();
            break;
        case RemoteCommand::volumeUp:
            m_player->changeVolume(0.1);
            m_playerView->bar()->reveal(true);
            break;
        case RemoteCommand::volumeDown:
            m_player->changeVolume(-0.1);
            m_playerView->bar()->reveal(true);
            break;
        default:
            m_playerView->bar()->reveal();
            break;
        }
        break;
    case Page::none:
        break;
    }
}
