#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// A photo decoded for the screen: at most as large as asked (never the
// camera's full size when that is larger), upright (EXIF orientation for the
// formats Qt reads; HEIF's own rotation and mirroring, which libheif applies),
// or the reason it cannot be shown, worded for the viewer.
struct DecodedImage {
    QImage image;
    QString problem;
    // A GIF with more than one frame: the viewer plays it from the file.
    bool animated = false;
    // The picture's upright size in the file.
    QSize fullSize;
};

namespace media {

// A picture whose header claims more pixels than this is refused before
// anything is allocated. JPEG is decoded at a fraction of its size by libjpeg
// itself, so it may claim more than the formats decoded whole first.
inline constexpr qint64 kMaxScaledPixels = 200'000'000;
inline constexpr qint64 kMaxWholePixels = 64'000'000;
inline constexpr int kMaxSide = 30'000;

// Decodes the file at `path` to fit inside `bounds` (aspect kept, not enlarged).
// Never throws; every failure is a problem text. `preferThumbnail`: a
// thumbnail the file carries will do when it covers `bounds` (for the grid).
DecodedImage decodeImage(const QString &path, QSize bounds, bool preferThumbnail = false);
DecodedImage decodeImageData(const QByteArray &data, QSize bounds, bool preferThumbnail = false);

// `size` scaled down to fit inside `bounds` with its aspect kept; never
// enlarged. Inline: the HEIF module uses it too and links none of this unit.
inline QSize fitWithin(QSize size, QSize bounds)
{
    if (size.isEmpty() || bounds.isEmpty())
        return size;
    if (size.width() <= bounds.width() && size.height() <= bounds.height())
        return size;
    return size.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The texts the viewer shows.
QString problemUnreadable();
QString problemEmpty();
QString problemMissing();
QString problemTooLarge(QSize claimed);
QString problemUnknownType();
QString problemNoHeifDecoder();

} // namespace media
