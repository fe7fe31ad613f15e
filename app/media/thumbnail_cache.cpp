#include "media/thumbnail_cache.h"

#include "media/image_decoder.h"
#include "media/media_kind.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Enough for the cells a television screen shows at once and a page either
// side of them; each holds at most size.w × size.h × 4 bytes.
constexpr int kKeptInMemory = 90;

QImage makeThumbnail(const QString &path, const QString &cached, QSize size)
{
    QImage image;
    if (image.load(cached, "JPEG"))
        return image;
    if (mediaKindOfFile(path) != MediaKind::Photo)
        return {};
    DecodedImage decoded = media::decodeImage(path, size, true);
    if (decoded.image.isNull())
        return {};
    // Filled to the cell's shape, centred, so the grid is even.
    image = decoded.image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    image = image.copy((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, size.width(),
                       size.height());
    QDir().mkpath(QFileInfo(cached).absolutePath());
    QSaveFile file(cached);
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "JPEG", 85))
        file.commit();
    return image;
}

} // namespace

ThumbnailCache::ThumbnailCache(QSize size, QObject *parent) : QObject(parent), m_size(size), m_memory(kKeptInMemory)
{
    // One worker: the box's other cores belong to playback and the loop.
    m_pool.setMaxThreadCount(1);
}

ThumbnailCache::~ThumbnailCache()
{
    m_pool.clear();
    m_pool.waitForDone();
}

QString ThumbnailCache::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/pirve/thumbnails");
}

QString ThumbnailCache::cacheFile(const QString &path, QSize size)
{
    const QFileInfo info(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(path.toUtf8());
    hash.addData(QByteArray::number(info.size()));
    hash.addData(QByteArray::number(info.lastModified().toMSecsSinceEpoch()));
    hash.addData(QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()));
    return folder() + QLatin1Char('/') + QString::fromLatin1(hash.result().toHex()) + QStringLiteral(".jpg");
}

QImage ThumbnailCache::thumbnail(const QString &path)
{
    if (const QImage *kept = m_memory.object(path))
        return *kept;
    if (m_failed.contains(path) || m_pending.contains(path))
        return {};
    m_pending.insert(path);
    const QString cached = cacheFile(path, m_size);
    const QSize size = m_size;
    // Later requests first: they are for what the screen shows now.
    m_pool.start(
        [this, path, cached, size] {
            const QImage image = makeThumbnail(path, cached, size);
            QMetaObject::invokeMethod(
                this, [this, path, image] { deliver(path, image); }, Qt::QueuedConnection);
        },
        ++m_priority);
    return {};
}

void ThumbnailCache::deliver(const QString &path, const QImage &image)
{
    m_pending.remove(path);
    if (image.isNull())
        m_failed.insert(path);
    else
        m_memory.insert(path, new QImage(image));
    Q_EMIT ready(path);
}
