#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>

// The gallery's small pictures: made on a worker thread, kept as JPEG files
// under the user's cache folder (so a second look at a big folder costs no
// decoding) and, for the latest ones, in memory. The loop never decodes.
class ThumbnailCache : public QObject {
    Q_OBJECT

public:
    explicit ThumbnailCache(QSize size, QObject *parent = nullptr);
    ~ThumbnailCache() override;

    QSize size() const { return m_size; }
    // The thumbnail when it is at hand; otherwise a null image, and ready()
    // follows once it has been made (or found impossible: then it stays null).
    QImage thumbnail(const QString &path);
    // Whether making it has been tried and gave nothing.
    bool failed(const QString &path) const { return m_failed.contains(path); }
    // Where the files are kept.
    static QString folder();
    // The cache file for a source; changes when the source does.
    static QString cacheFile(const QString &path, QSize size);

Q_SIGNALS:
    void ready(const QString &path);

private:
    void deliver(const QString &path, const QImage &image);

    QSize m_size;
    QThreadPool m_pool;
    QCache<QString, QImage> m_memory;
    QSet<QString> m_pending;
    QSet<QString> m_failed;
    int m_priority = 0;
};
