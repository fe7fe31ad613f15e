#include "media/image_decoder.h"

#include "media/heif_reader.h"
#include "media/media_kind.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <algorithm>

namespace media {

QString problemUnreadable() { return QStringLiteral("Bu fotoğraf açılamadı: dosya bozuk ya da eksik."); }
QString problemEmpty() { return QStringLiteral("Dosya boş; gösterilecek bir şey yok."); }
QString problemMissing() { return QStringLiteral("Dosya artık yok; silinmiş ya da taşınmış olabilir."); }
QString problemTooLarge(QSize claimed)
{
    return QStringLiteral("Bu fotoğraf çok büyük (%1 × %2 piksel); gösterilemiyor.")
        .arg(claimed.width())
        .arg(claimed.height());
}
QString problemUnknownType() { return QStringLiteral("Bu dosya türü TV’de gösterilemiyor."); }
QString problemNoHeifDecoder()
{
    return QStringLiteral("HEIC fotoğrafları için gereken çözücü bu TV’de kurulu değil.");
}

namespace {

// A JPEG's last marker is its end of image; a file cut short ends inside the
// compressed data instead (libjpeg would fill the rest grey and call it done).
// Padding after the marker is allowed.
bool jpegComplete(QIODevice &device)
{
    const qint64 size = device.size();
    if (size < 4)
        return false;
    const qint64 at = std::max<qint64>(0, size - 4096);
    if (!device.seek(at))
        return false;
    QByteArray tail = device.read(size - at);
    device.seek(0);
    while (!tail.isEmpty() && (tail.back() == '\0' || tail.back() == '\xFF' || tail.back() == '\n'))
        tail.chop(1);
    return tail.endsWith("\xFF\xD9");
}

DecodedImage decodeWithQt(QIODevice &device, QSize bounds)
{
    DecodedImage result;
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    // A second line behind the size check below: Qt refuses any single
    // allocation above this many megabytes.
    reader.setAllocationLimit(int(kMaxWholePixels * 4 / (1024 * 1024)) + 16);
    const QByteArray format = reader.format();
    if (format.isEmpty()) {
        result.problem = problemUnreadable();
        return result;
    }
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) {
        result.problem = problemUnreadable();
        return result;
    }
    const bool jpeg = format == "jpeg";
    const qint64 pixels = qint64(stored.width()) * stored.height();
    if (stored.width() > kMaxSide || stored.height() > kMaxSide
        || pixels > (jpeg ? kMaxScaledPixels : kMaxWholePixels)) {
        result.problem = problemTooLarge(stored);
        return result;
    }
    // The scaled size is in the file's own orientation; the turn comes after.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    result.fullSize = turned ? stored.transposed() : stored;
    const QSize fitted = fitWithin(stored, turned ? bounds.transposed() : bounds);
    if (fitted != stored)
        reader.setScaledSize(fitted);
    result.animated = reader.supportsAnimation() && reader.imageCount() > 1;
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        result.problem = problemUnreadable();
        return result;
    }
    result.image = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                           : image.convertToFormat(QImage::Format_RGB32);
    return result;
}

// A header may claim one size and the data hold another (a GIF whose first
// frame is empty reports that, then draws its whole canvas): what is given
// to the screen is held to the bounds whatever the reader promised.
DecodedImage keptWithin(DecodedImage decoded, QSize bounds)
{
    if (decoded.image.isNull() || bounds.isEmpty())
        return decoded;
    const QSize size = decoded.image.size();
    if (size.width() <= bounds.width() && size.height() <= bounds.height())
        return decoded;
    decoded.image = decoded.image.scaled(fitWithin(size, bounds), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (decoded.fullSize.width() < size.width() || decoded.fullSize.height() < size.height())
        decoded.fullSize = size;
    return decoded;
}

DecodedImage decode(QIODevice &device, QSize bounds, bool preferThumbnail)
{
    DecodedImage result;
    if (device.size() == 0) {
        result.problem = problemEmpty();
        return result;
    }
    const QByteArray head = device.peek(64);
    if (isHeifHead(head)) {
        // libheif reads from memory; a HEIF file is a photo's size, and its
        // declared sizes are checked before anything is decoded.
        if (device.size() > 512 * 1024 * 1024) {
            result.problem = problemUnreadable();
            return result;
        }
        return keptWithin(decodeHeif(device.readAll(), bounds, preferThumbnail), bounds);
    }
    if (mediaKindOf(head, QString()) != MediaKind::Photo) {
        result.problem = problemUnknownType();
        return result;
    }
    // Looked at before the reader starts: it must find the device where it left it.
    if (head.startsWith("\xFF\xD8\xFF") && !jpegComplete(device)) {
        result.problem = problemUnreadable();
        return result;
    }
    return keptWithin(decodeWithQt(device, bounds), bounds);
}

} // namespace

DecodedImage decodeImage(const QString &path, QSize bounds, bool preferThumbnail)
{
    QFile file(path);
    if (!file.exists()) {
        DecodedImage missing;
        missing.problem = problemMissing();
        return missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        DecodedImage unreadable;
        unreadable.problem = problemUnreadable();
        return unreadable;
    }
    return decode(file, bounds, preferThumbnail);
}

DecodedImage decodeImageData(const QByteArray &data, QSize bounds, bool preferThumbnail)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return decode(buffer, bounds, preferThumbnail);
}

} // namespace media
