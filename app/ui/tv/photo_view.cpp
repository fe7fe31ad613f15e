/*
 * Decodes one photo on a pool thread and paints it centred on black, or paints the reason it could
 * not be shown. A request takes a new ticket and hands the file to the pool; the result is queued
 * back to the application's thread, where it is accepted only if its ticket is still current.
 * Painting uses just the last accepted image or problem, and a running animation replaces that
 * image frame by frame.
 */
#include "ui/tv/photo_view.h"

#include "ui/tv/tv_media_look.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QMovie>
#include <QPainter>
#include <QScreen>
#include <QThreadPool>

PhotoView::PhotoView(QThreadPool *pool, QWidget *parent) : QWidget(parent), m_pool(pool)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

PhotoView::~PhotoView() { ++m_ticket; }

QSize PhotoView::decodeBounds() const
{
    // The screen's own pixels: the page may not have its final size yet.
    QSize bounds = size();
    // Takes the larger of screen and widget in each dimension: a 1920x1080 screen at ratio 2 with
    // a 640x480 widget gives 3840x2160.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        bounds = (screen->size() * screen->devicePixelRatio()).expandedTo(bounds);
    return bounds.isEmpty() ? QSize(1920, 1080) : bounds;
}

void PhotoView::showPhoto(const QString &path)
{
    m_path = path;
    m_settled = false;
    const quint64 ticket = ++m_ticket;
    const QSize bounds = decodeBounds();
    // The view may be gone before the decoding ends. The worker only carries this pointer along;
    // it is tested and used on the application's thread.
    QPointer<PhotoView> self(this);
    m_pool->start([self, ticket, path, bounds] {
        const DecodedImage decoded = media::decodeImage(path, bounds);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, ticket, decoded] {
                if (self)
                    self->accept(ticket, decoded);
            },
            Qt::QueuedConnection);
    });
}

void PhotoView::clear()
{
    // Makes a decode still under way stale, so its result cannot bring a picture back after the
    // clearing.
    ++m_ticket;
    m_path.clear();
    m_settled = true;
    m_image = QImage();
    m_problem.clear();
    delete m_movie;
    m_movie = nullptr;
    update();
}

void PhotoView::accept(quint64 ticket, const DecodedImage &decoded)
{
    if (ticket != m_ticket)
        return; // a later photo was asked for meanwhile
    delete m_movie;
    m_movie = nullptr;
    m_image = decoded.image;
    m_problem = decoded.problem;
    if (decoded.animated && !decoded.image.isNull()) {
        // m_path belongs to this result, because a matching ticket means no later request has
        // changed it. Frames are scaled to the size of the decoded still, so the layout does not
        // jump when the movie takes over.
        m_movie = new QMovie(m_path, QByteArray(), this);
        m_movie->setScaledSize(decoded.image.size());
        m_movie->setCacheMode(QMovie::CacheNone);
        connect(m_movie, &QMovie::frameChanged, this, [this] {
            const QImage frame = m_movie->currentImage();
            if (!frame.isNull())
                m_image = frame;
            update();
        });
        m_movie->start();
    }
    m_settled = true;
    update();
    Q_EMIT settledChanged();
}

void PhotoView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!m_problem.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        tvlook::drawMessage(painter, this, rect(), icons::brokenImage, m_problem, QFileInfo(m_path).fileName());
        return;
    }
    if (m_image.isNull())
        return;
    // A 4000x3000 photo on a 1920x1080 view becomes 1440x1080 and starts at x = 240.
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, fitted != m_image.size());
    painter.drawImage(target, m_image);
}
