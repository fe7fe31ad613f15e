/*
 * Sorts files into photo, video, audio or other. Signatures are tried in a fixed order, photos,
 * then audio, then containers, and the extension settles what they leave open. The listing path
 * looks at the name alone, so its answer can differ from the one the content gives.
 */
#include "media/media_kind.h"

#include <QFile>
#include <QFileInfo>

namespace {

bool startsWith(const QByteArray &head, const char *magic, int at = 0)
{
    // Read as a C string: a signature containing a zero byte would be cut short there.
    const QByteArray bytes(magic);
    return head.size() >= at + bytes.size() && head.mid(at, bytes.size()) == bytes;
}

// The major brand of an ISO base media file ("ftyp" box first), else empty.
QByteArray majorBrand(const QByteArray &head)
{
    // Bytes 4 to 7 hold "ftyp" and 8 to 11 the brand, hence the minimum of 12.
    return startsWith(head, "ftyp", 4) && head.size() >= 12 ? head.mid(8, 4) : QByteArray();
}

// Never answers Photo: a .jpg whose bytes match no signature ends as Other.
MediaKind byName(const QString &name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    static const QStringList audio = {QStringLiteral("mp3"),  QStringLiteral("m4a"), QStringLiteral("aac"),
                                      QStringLiteral("flac"), QStringLiteral("ogg"), QStringLiteral("opus"),
                                      QStringLiteral("oga"),  QStringLiteral("wav")};
    static const QStringList video = {QStringLiteral("mp4"),  QStringLiteral("m4v"), QStringLiteral("mkv"),
                                      QStringLiteral("webm"), QStringLiteral("mov"), QStringLiteral("ogv")};
    if (audio.contains(suffix))
        return MediaKind::Audio;
    if (video.contains(suffix))
        return MediaKind::Video;
    return MediaKind::Other;
}

} // namespace

bool isHeifHead(const QByteArray &head)
{
    static const QByteArrayList brands = {"heic", "heix", "heim", "heis", "hevc",
                                          "hevx", "mif1", "msf1", "avif", "avis"};
    return brands.contains(majorBrand(head));
}

MediaKind mediaKindOf(const QByteArray &head, const QString &name)
{
    // HEIF is settled here because its brand would otherwise reach the container case below and
    // count as video.
    if (startsWith(head, "\xFF\xD8\xFF") || startsWith(head, "\x89PNG\r\n\x1A\n") || startsWith(head, "GIF87a")
        || startsWith(head, "GIF89a") || (startsWith(head, "RIFF") && startsWith(head, "WEBP", 8)) || isHeifHead(head))
        return MediaKind::Photo;
    if (startsWith(head, "ID3") || startsWith(head, "fLaC")
        || (startsWith(head, "RIFF") && startsWith(head, "WAVE", 8)))
        return MediaKind::Audio;
    const QByteArray brand = majorBrand(head);
    if (brand == "M4A " || brand == "M4B ")
        return MediaKind::Audio;
    // In a container the name can only turn the answer to audio: brand "isom" gives Audio for
    // a.m4a, but Video for a.txt.
    if (!brand.isEmpty() || startsWith(head, "\x1A\x45\xDF\xA3"))
        return byName(name) == MediaKind::Audio ? MediaKind::Audio : MediaKind::Video;
    // MPEG audio frames and Ogg streams carry no certain mark of their own.
    return byName(name);
}

MediaKind mediaKindByName(const QString &name)
{
    static const QStringList photos = {QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
                                       QStringLiteral("webp"), QStringLiteral("gif"),  QStringLiteral("heic"),
                                       QStringLiteral("heif"), QStringLiteral("avif")};
    if (photos.contains(QFileInfo(name).suffix().toLower()))
        return MediaKind::Photo;
    return byName(name);
}

MediaKind mediaKindOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return MediaKind::Other;
    // A short or empty read is fine, as each signature test checks the length; an empty a.mp3 is
    // still Audio by name.
    return mediaKindOf(file.read(64), QFileInfo(path).fileName());
}
