// The television's media layer on real files: photos made here by Qt and
// libheif (with EXIF and HEIF rotations), headers that lie about their size,
// files cut short or empty; the thumbnail cache on disk; the listing of the
// receiving folder; playback of videos GStreamer encodes here.
#include "gst/gst_unit.h"
#include "media/image_decoder.h"
#include "media/media_kind.h"
#include "media/media_player.h"
#include "media/received_library.h"
#include "media/thumbnail_cache.h"
#include "support/task_wait.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <libheif/heif.h>

namespace {

// Four quadrants of distinct colours, as the viewer should see them.
const QColor kTopLeft(220, 30, 30), kTopRight(30, 200, 40), kBottomLeft(30, 40, 220), kBottomRight(240, 220, 30);

// Integer halves leave the odd pixel to the right and bottom quadrants: a width of 5 gives 2 and
// 3. Tests that turn or scale the result find their place again by the colour at each quadrant's
// centre.
QImage pattern(QSize size)
{
    // A new QImage holds uninitialised pixels, so the four fills below must together cover the
    // whole of it.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    const int w = size.width() / 2, h = size.height() / 2;
    painter.fillRect(0, 0, w, h, kTopLeft);
    painter.fillRect(w, 0, size.width() - w, h, kTopRight);
    painter.fillRect(0, h, w, size.height() - h, kBottomLeft);
    painter.fillRect(w, h, size.width() - w, size.height() - h, kBottomRight);
    return image;
}

// How a camera stores a picture that the EXIF orientation must turn back
// (1 upright, 3 upside down, 6 and 8 on their sides).
QImage storedFor(const QImage &upright, int orientation)
{
    // The viewer turns the stored picture clockwise by this angle, so storing turns it the other
    // way. For orientation 6 an upright 400x200 picture is stored as 200x400, and a 90 degree
    // clockwise turn restores it. Another value than 3, 6 or 8 leaves the picture as it is.
    const int angle = orientation == 3 ? 180 : orientation == 6 ? 90 : orientation == 8 ? 270 : 0;
    return upright.transformed(QTransform().rotate(-angle));
}

// QBuffer writes straight into `bytes`. The default quality is high enough for flat colours to
// stay within the tolerance of near().
QByteArray jpeg(const QImage &image, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// A JPEG with an EXIF block that holds only the orientation.
QByteArray withOrientation(QByteArray jpegBytes, int orientation)
{
    // TIFF header: little-endian byte order, the number 42, and 8 as the offset of the first
    // directory, which follows at once. The lengths are given explicitly because the literals
    // contain zero bytes, where a plain C string would end.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff += QByteArray("\x01\0", 2);                   // one entry
    tiff += QByteArray("\x12\x01\x03\0\x01\0\0\0", 8); // Orientation, SHORT, one value
    // The value is a little-endian SHORT in a four-byte field, so its low byte comes first and
    // three zero bytes fill the rest.
    tiff += char(orientation);
    tiff += QByteArray("\0\0\0", 3);   // value padding
    tiff += QByteArray("\0\0\0\0", 4); // no further IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The APP1 marker. The big-endian length after it counts its own two bytes but not the marker:
    // the payload is 6 + 26 = 32 bytes, so the length is 34, stored as 00 22.
    QByteArray segment("\xFF\xE1", 2);
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xFF);
    segment += payload;
    // Offset 2 is just past the start-of-image marker, which must stay first; the new segment goes
    // ahead of those already there.
    return jpegBytes.insert(2, segment);
}

// A HEIC of `stored` whose HEIF boxes say to turn it by `orientation`.
QByteArray heic(const QImage &stored, heif_orientation orientation)
{
    // Returns an empty array when libheif offers no HEVC encoder. decodesUprightAndBounded checks
    // for that before it decodes, so the failure names the picture and not the decoder.
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return {};
    }
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_image *image = nullptr;
    heif_image_create(stored.width(), stored.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, stored.width(), stored.height(), 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const QImage rgb = stored.convertToFormat(QImage::Format_RGB888);
    // Copied row by row because both sides may pad their rows, each in its own way. Only the width
    // times 3 bytes of real pixels are taken, 1200 for a 400-pixel row.
    for (int y = 0; y < rgb.height(); ++y)
        memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width() * 3));
    heif_encoding_options *options = heif_encoding_options_alloc();
    options->image_orientation = orientation;
    heif_context_encode_image(context, image, encoder, options, nullptr);
    heif_encoding_options_free(options);
    // The context already holds the coded picture, so the encoder and the raw image can go before
    // the file is written. The context itself must last until heif_context_write has returned.
    heif_encoder_release(encoder);
    heif_image_release(image);
    QByteArray bytes;
    // libheif hands the finished file to this callback, and `out` is the `&bytes` passed to
    // heif_context_write. The lambda captures nothing, which is what lets it convert to the C
    // function pointer the struct needs.
    heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *out) {
                           static_cast<QByteArray *>(out)->append(static_cast<const char *>(data), qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    heif_context_write(context, &writer, &bytes);
    heif_context_free(context);
    return bytes;
}

// Allows for lossy coding and scaling: each channel may differ by up to 47. Any two of the
// quadrant colours differ by 160 or more in some channel, so a swapped quadrant cannot pass as the
// right one.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 48 && std::abs(a.green() - b.green()) < 48
           && std::abs(a.blue() - b.blue()) < 48;
}

QString describe(QColor c) { return QStringLiteral("(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// The colour at each quadrant's centre.
void verifyUpright(const QImage &image)
{
    // The centres lie far from the borders between colours, where scaling and JPEG coding blend
    // them. For 400x200 they are (100,50), (300,50), (100,150) and (300,150). A wrong turn or a
    // mirrored picture puts another colour there.
    const int w = image.width(), h = image.height();
    const std::pair<QPoint, QColor> spots[] = {{{w / 4, h / 4}, kTopLeft},
                                               {{3 * w / 4, h / 4}, kTopRight},
                                               {{w / 4, 3 * h / 4}, kBottomLeft},
                                               {{3 * w / 4, 3 * h / 4}, kBottomRight}};
    // QVERIFY2 returns from this function only. The test is recorded as failed at the first wrong
    // spot, and the calling test function goes on.
    for (const auto &[at, expected] : spots) {
        const QColor seen = image.pixelColor(at);
        QVERIFY2(near(seen, expected), qPrintable(QStringLiteral("at %1,%2: %3, expected %4")
                                                      .arg(at.x())
                                                      .arg(at.y())
                                                      .arg(describe(seen), describe(expected))));
    }
}

// A PNG whose header claims `size` and whose data is a few bytes.
QByteArray pngClaiming(QSize size)
{
    // The chunk type is part of this array because a PNG checksum covers type and data, while the
    // length field written later counts the data alone.
    QByteArray ihdr("IHDR", 4);
    // PNG numbers are big-endian: 30000 becomes 00 00 75 30.
    for (quint32 v : {quint32(size.width()), quint32(size.height())}) {
        for (int shift : {24, 16, 8, 0})
            ihdr += char((v >> shift) & 0xFF);
    }
    // Eight bits per channel, colour type 6 (RGBA), then the standard compression and filter
    // methods and no interlacing. With the two sizes that makes the 13 data bytes announced as
    // 0x0D below.
    ihdr += QByteArray("\x08\x06\0\0\0", 5);
    const quint32 crc = [&] {
        // The CRC-32 that PNG uses, one bit at a time. `0 - (c & 1)` is all ones when the low bit
        // is set and zero otherwise, so the polynomial is applied only for a set bit. The checksum
        // has to be right: libpng rejects a damaged header, and the claimed size would never be
        // looked at.
        quint32 c = 0xFFFFFFFF;
        for (char byte : ihdr) {
            c ^= quint8(byte);
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
        }
        return ~c;
    }();
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    png += QByteArray("\0\0\0\x0D", 4) + ihdr;
    for (int shift : {24, 16, 8, 0})
        png += char((crc >> shift) & 0xFF);
    // The data chunk has two bytes, just the start of a zlib stream, so no pixel can come out of
    // it.
    png += QByteArray("\0\0\0\x02IDAT\x78\x9C\0\0\0\0", 14);
    return png;
}

// A real JPEG whose frame header is changed to claim `size`.
QByteArray jpegClaiming(QSize size)
{
    QByteArray bytes = jpeg(pattern(QSize(16, 16)));
    // The baseline frame header. After the two marker bytes come two of length and one of
    // precision, so the height is at offsets 5 and 6 and the width at 7 and 8, high byte first.
    // The compressed data still describes 16x16 pixels.
    const qsizetype sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    bytes[sof + 5] = char(size.height() >> 8);
    bytes[sof + 6] = char(size.height() & 0xFF);
    bytes[sof + 7] = char(size.width() >> 8);
    bytes[sof + 8] = char(size.width() & 0xFF);
    return bytes;
}

// Creates missing parent folders. Empty `bytes` count as success and leave an empty file, which
// the broken video rows use. The file is closed on return, so a caller can read it or set its time
// straight away.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Encodes a test video with GStreamer itself; `tail` is the encoder and muxer.
bool encodeVideo(const QString &path, const QString &tail, const QString &colour)
{
    // 45 frames at 30 per second last 1.5 seconds, which playsVideos relies on when it expects
    // more than 1000 ms. The path stands unquoted in the launch line, so it must not contain
    // spaces.
    const QString description =
        QStringLiteral("videotestsrc num-buffers=45 pattern=solid-color foreground-color=%1 ! "
                       "video/x-raw,width=320,height=240,framerate=30/1 ! %2 ! filesink location=%3")
            .arg(colour, tail, path);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline || error) {
        qWarning() << (error ? error->message : "no pipeline");
        g_clear_error(&error);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    // Waits at most 30 seconds and gives null on a timeout, which counts as failure. End of stream
    // has to be awaited because mp4mux writes its index only then; stopping earlier would leave a
    // file that cannot be played.
    GstMessage *end =
        gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes; this also closes
    // the written file.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

} // namespace

// QtTest runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. The tests share only m_dir and the environment, and keep apart by using
// different file names in it.
class MediaTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Moves the XDG cache folder into the temporary directory before a test asks for a cache
        // path, so that thumbnails of an earlier run, or the user's own, play no part.
        qputenv("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")).toUtf8());
    }

    void decodesUprightAndBounded_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("bounds");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<QSize>("fullSize");

        const QImage wide = pattern(QSize(400, 200));
        // The bounds are larger than the picture, so these rows also show that a small picture is
        // not enlarged.
        for (int orientation : {1, 3, 6, 8}) {
            QTest::addRow("jpeg exif %d", orientation)
                << withOrientation(jpeg(storedFor(wide, orientation)), orientation) << QSize(1920, 1080)
                << QSize(400, 200) << QSize(400, 200);
        }
        // The bound applies to the upright picture: a side-stored 2000×1000
        // is 1000 wide and 2000 high on screen.
        QTest::newRow("jpeg exif 6 scaled") << withOrientation(jpeg(storedFor(pattern(QSize(1000, 2000)), 6)), 6)
                                            << QSize(300, 300) << QSize(150, 300) << QSize(1000, 2000);
        // The height is the tighter limit: 270 / 1600 = 0.16875, and 2400 times that is 405.
        QTest::newRow("jpeg scaled") << jpeg(pattern(QSize(2400, 1600))) << QSize(480, 270) << QSize(405, 270)
                                     << QSize(2400, 1600);
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            wide.save(&buffer, "PNG");
        }
        QTest::newRow("png") << png << QSize(1920, 1080) << QSize(400, 200) << QSize(400, 200);
        QByteArray webp;
        {
            QBuffer buffer(&webp);
            buffer.open(QIODevice::WriteOnly);
            wide.save(&buffer, "WEBP", 100);
        }
        // The width limits here: 400 to 200 is one half, so the height goes from 200 to 100.
        QTest::newRow("webp") << webp << QSize(200, 200) << QSize(200, 100) << QSize(400, 200);
        // libheif turns by the file's own boxes; EXIF is not applied on top.
        QTest::newRow("heic") << heic(wide, heif_orientation_normal) << QSize(1920, 1080) << QSize(400, 200)
                              << QSize(400, 200);
        // The stored picture is 200x400; the box's clockwise quarter turn makes it 400x200 again.
        // A second turn on top would swap the expected sides.
        QTest::newRow("heic rotated 90") << heic(storedFor(wide, 6), heif_orientation_rotate_90_cw) << QSize(1920, 1080)
                                         << QSize(400, 200) << QSize(400, 200);
        QTest::newRow("heic scaled") << heic(wide, heif_orientation_normal) << QSize(100, 100) << QSize(100, 50)
                                     << QSize(400, 200);
    }

    void decodesUprightAndBounded()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, bounds);
        QFETCH(QSize, expected);
        QFETCH(QSize, fullSize);
        QVERIFY2(!file.isEmpty(), "the test picture could not be made");
        // The name has no suffix that tells the type, so the kind has to come from the content.
        const QString path = m_dir.filePath(QStringLiteral("photo-%1").arg(QTest::currentDataTag()));
        QVERIFY(writeFile(path, file));
        QCOMPARE(mediaKindOfFile(path), MediaKind::Photo);
        const DecodedImage decoded = media::decodeImage(path, bounds);
        QVERIFY2(decoded.problem.isEmpty(), qPrintable(decoded.problem));
        // `expected` is the size after fitting into the bounds; `fullSize` is that of the upright
        // picture before scaling.
        QCOMPARE(decoded.image.size(), expected);
        QCOMPARE(decoded.fullSize, fullSize);
        verifyUpright(decoded.image);
    }

    void refusesWhatCannotBeShown_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("problem");

        const QByteArray good = jpeg(pattern(QSize(640, 480)));
        QTest::newRow("png claims 30000x30000")
            << pngClaiming(QSize(30000, 30000)) << media::problemTooLarge(QSize(30000, 30000));
        // A hundred million pixels, about 400 MB at four bytes each, must already be too many; the
        // 30000x30000 row would need 3.6 GB.
        QTest::newRow("png claims 10000x10000")
            << pngClaiming(QSize(10000, 10000)) << media::problemTooLarge(QSize(10000, 10000));
        QTest::newRow("jpeg claims 30000x30000")
            << jpegClaiming(QSize(30000, 30000)) << media::problemTooLarge(QSize(30000, 30000));
        // The header is whole and claims an ordinary size, so the damage shows only while the
        // pixels are decoded. The expected result is a problem and no image, not a picture with
        // its lower part missing.
        QTest::newRow("jpeg cut short") << good.left(good.size() * 6 / 10) << media::problemUnreadable();
        QTest::newRow("jpeg header only") << good.left(200) << media::problemUnreadable();
        QTest::newRow("empty") << QByteArray() << media::problemEmpty();
        QTest::newRow("text") << QByteArray("merhaba dünya\n") << media::problemUnknownType();
        QTest::newRow("heic cut short") << heic(pattern(QSize(64, 64)), heif_orientation_normal).left(300)
                                        << media::problemUnreadable();
    }

    void refusesWhatCannotBeShown()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, problem);
        const DecodedImage decoded = media::decodeImageData(file, QSize(1920, 1080));
        QCOMPARE(decoded.problem, problem);
        QVERIFY(decoded.image.isNull());
    }

    // A GIF whose first frame is empty has the reader report that frame's
    // size, then it draws the whole 41797-pixel-wide canvas.
    void headerThatUndersellsIsStillBounded()
    {
        const QByteArray gif = QByteArray::fromBase64("R0lGODlhRaNIAAAhACwXAAAAAAAAAAAAABAAAA==");
        const QSize bounds(320, 180);
        const DecodedImage decoded = media::decodeImageData(gif, bounds);
        // Either an image or a problem, never both and never neither. A null image measures 0x0,
        // so it passes the size check below as well.
        QVERIFY(decoded.image.isNull() != decoded.problem.isEmpty());
        QVERIFY2(decoded.image.width() <= bounds.width() && decoded.image.height() <= bounds.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(decoded.image.width()).arg(decoded.image.height())));
    }

    void missingFileIsSaidSo()
    {
        const DecodedImage decoded = media::decodeImage(m_dir.filePath(QStringLiteral("gone.jpg")), QSize(100, 100));
        QCOMPARE(decoded.problem, media::problemMissing());
    }

    void kindsByContent_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        // Content wins over the name: the first bytes are those of a JPEG.
        QTest::newRow("jpeg named .txt") << QByteArray("\xFF\xD8\xFF\xE0", 4) << "a.txt" << int(MediaKind::Photo);
        // The literal is split after \x18 because the next letter, f, is a hex digit and would be
        // read as part of the escape. The same split appears wherever `ftyp` follows.
        QTest::newRow("mp4") << QByteArray("\0\0\0\x18"
                                           "ftypisom\0\0\0\0",
                                           16)
                             << "a.mp4" << int(MediaKind::Video);
        // The same container start as an MP4; the brand after `ftyp` makes it a photo in spite of
        // its name.
        QTest::newRow("heic named .mp4") << QByteArray("\0\0\0\x18"
                                                       "ftypheic\0\0\0\0",
                                                       16)
                                         << "a.mp4" << int(MediaKind::Photo);
        QTest::newRow("m4a") << QByteArray("\0\0\0\x18"
                                           "ftypM4A \0\0\0\0",
                                           16)
                             << "a.m4a" << int(MediaKind::Audio);
        QTest::newRow("webm") << QByteArray("\x1A\x45\xDF\xA3", 4) << "a.webm" << int(MediaKind::Video);
        QTest::newRow("flac") << QByteArray("fLaC") << "a" << int(MediaKind::Audio);
        QTest::newRow("mp3 without tag") << QByteArray("\xFF\xFB\x90\x00", 4) << "song.mp3" << int(MediaKind::Audio);
        QTest::newRow("pdf") << QByteArray("%PDF-1.7") << "a.pdf" << int(MediaKind::Other);
    }

    void kindsByContent()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, name);
        QFETCH(int, kind);
        QCOMPARE(int(mediaKindOf(head, name)), kind);
    }

    void thumbnailsAreMadeOffTheLoopAndKept()
    {
        const QString photo = m_dir.filePath(QStringLiteral("thumb/big.jpg"));
        QVERIFY(writeFile(photo, withOrientation(jpeg(storedFor(pattern(QSize(1600, 900)), 6)), 6)));
        const QString broken = m_dir.filePath(QStringLiteral("thumb/broken.jpg"));
        // Starts like a JPEG, so it is taken for a photo, but there is no picture behind the first
        // bytes.
        QVERIFY(writeFile(broken, QByteArray("\xFF\xD8\xFF\xE0 not really", 15)));

        ThumbnailCache cache(QSize(160, 90));
        // The spy is in place before the first request, so that no signal is missed.
        QSignalSpy ready(&cache, &ThumbnailCache::ready);
        QVERIFY(cache.thumbnail(photo).isNull()); // never made on the loop
        QVERIFY(cache.thumbnail(broken).isNull());
        // `ready` is expected for the broken file too: a failure is also an answer, and failed()
        // then tells the two apart.
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 2, 10000);
        const QImage made = cache.thumbnail(photo);
        QCOMPARE(made.size(), QSize(160, 90));
        QVERIFY(cache.failed(broken));
        QVERIFY(QFile::exists(ThumbnailCache::cacheFile(photo, QSize(160, 90))));
        // Upright (the EXIF turn applied): the top-left quadrant is at the top left.
        verifyUpright(made);

        // A second cache (the next start) reads the kept file instead of
        // decoding again: a kept file painted black is what it shows.
        QImage black(160, 90, QImage::Format_RGB32);
        black.fill(Qt::black);
        QVERIFY(black.save(ThumbnailCache::cacheFile(photo, QSize(160, 90)), "JPEG"));
        ThumbnailCache again(QSize(160, 90));
        QSignalSpy readyAgain(&again, &ThumbnailCache::ready);
        // The result is ignored: this call only starts the reading, and the image is fetched once
        // `ready` has come.
        again.thumbnail(photo);
        QTRY_COMPARE_WITH_TIMEOUT(readyAgain.size(), 1, 10000);
        // Pixel (40,10) lies in the top-left quadrant, which is red in the real photo. Black there
        // can only come from the replaced file.
        QVERIFY(near(again.thumbnail(photo).pixelColor(40, 10), Qt::black));
    }

    void listsTheReceivingFolder()
    {
        const QString folder = m_dir.filePath(QStringLiteral("Received"));
        // Taken once, so that the ages below are all measured from the same moment.
        const QDateTime now = QDateTime::currentDateTime();
        auto put = [&](const QString &relative, int secondsAgo) {
            const QString path = folder + QLatin1Char('/') + relative;
            QVERIFY(writeFile(path, jpeg(pattern(QSize(8, 8)))));
            QFile file(path);
            // The time is set on a second opening, after the content is written and closed, since
            // a write would move it. ReadWrite keeps the content, where WriteOnly would empty the
            // file.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime));
        };
        put(QStringLiteral("old.jpg"), 300);
        put(QStringLiteral("Tatil/IMG_10.jpg"), 200);
        put(QStringLiteral("Tatil/IMG_2.jpg"), 100);
        put(QStringLiteral("Tatil/gece/IMG_1.jpg"), 250);
        put(QStringLiteral("notes.txt"), 50);
        put(QStringLiteral("arriving.jpg"), 0);
        put(QStringLiteral("Bos/readme.txt"), 10);
        // Stands in for the check that a file has fully arrived; it goes by the name alone and
        // ignores the time.
        const ReadyFile ready = [](const QString &path, const QDateTime &) { return !path.endsWith("arriving.jpg"); };

        const QList<ReceivedItem> items = scanReceived(folder, ready);
        QStringList titles;
        for (const ReceivedItem &item : items)
            titles << item.title + (item.album ? QStringLiteral("/") : QString());
        // Newest first; an album dates from its newest member; a folder
        // without media is no album; a file still arriving is left out.
        QCOMPARE(titles, (QStringList{"notes.txt", "Tatil/", "old.jpg"}));
        // Members go by name, with numbers compared as numbers: 2 comes before 10. By age, newest
        // first, the order would be IMG_2, IMG_10, IMG_1. Files in deeper folders belong to the
        // same album.
        QCOMPARE(items[1].members, (QStringList{folder + "/Tatil/gece/IMG_1.jpg", folder + "/Tatil/IMG_2.jpg",
                                                folder + "/Tatil/IMG_10.jpg"}));
        QCOMPARE(items[0].kind, MediaKind::Other);
        // The album is the folder directly below the receiving folder, however deep the file lies;
        // a loose file has none.
        QCOMPARE(albumOf(folder, folder + "/Tatil/gece/IMG_1.jpg"), folder + "/Tatil");
        QCOMPARE(albumOf(folder, folder + "/old.jpg"), QString());
        QCOMPARE(locateReceived(folder, QStringLiteral("IMG_1.jpg")), folder + "/Tatil/gece/IMG_1.jpg");
        // Two files now bear this name, one 250 seconds old inside the album and one 1 second old
        // at the top; the latter is expected.
        put(QStringLiteral("IMG_1.jpg"), 1); // the same name arriving again, on its own
        QCOMPARE(locateReceived(folder, QStringLiteral("IMG_1.jpg")), folder + "/IMG_1.jpg");
    }

    void playsVideos_data()
    {
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QSize>("frameSize");
        QTest::newRow("mp4 h264") << "x264enc speed-preset=ultrafast ! mp4mux" << 0 << QSize(160, 120);
        QTest::newRow("webm vp8") << "vp8enc deadline=1 ! webmmux" << 0 << QSize(160, 120);
        // A phone's rotation tag (the track's matrix, as exiftool writes it):
        // the picture is turned upright, then fitted.
        QTest::newRow("mp4 rotated by tag") << "x264enc speed-preset=ultrafast ! mp4mux" << 90 << QSize(90, 120);
    }

    void playsVideos()
    {
        QFETCH(QString, tail);
        QFETCH(int, rotation);
        QFETCH(QSize, frameSize);
        // GStreamer must be loaded before encodeVideo calls into it. An empty string means no
        // problem.
        QCOMPARE(testing::wait(gstreamer::ensureLoaded()), QString());
        // Spaces in the row's name become hyphens because encodeVideo puts the path unquoted into
        // its launch line.
        const QString path = m_dir.filePath(
            QStringLiteral("video-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')));
        QVERIFY(encodeVideo(path, tail, QStringLiteral("0xff20c040")));
        if (rotation != 0) {
            const int tagged = QProcess::execute(QStringLiteral("exiftool"),
                                                 {QStringLiteral("-q"), QStringLiteral("-overwrite_original"),
                                                  QStringLiteral("-Rotation=%1").arg(rotation), path});
            // QProcess::execute returns a negative number when the program cannot be started, so a
            // machine without exiftool fails here and not later at the frame size.
            QCOMPARE(tagged, 0);
        }

        MediaPlayer player(QSize(160, 120));
        player.open(path);
        QTRY_VERIFY_WITH_TIMEOUT(player.framesShown() > 3, 10000);
        QCOMPARE(player.state(), MediaPlayer::State::Playing);
        // The untagged 320x240 video is halved to 160x120. Tagged with 90 it is 240x320 upright,
        // the height limits at 120 / 320 = 0.375, and the width becomes 90.
        QCOMPARE(player.currentFrame().size(), frameSize);
        const QColor centre = player.currentFrame().pixelColor(frameSize.width() / 2, frameSize.height() / 2);
        QVERIFY2(near(centre, QColor(0x20, 0xc0, 0x40)), qPrintable(describe(centre)));
        QVERIFY(player.durationMs() > 1000);

        player.togglePause();
        QCOMPARE(player.state(), MediaPlayer::State::Paused);
        // Gives frames already on their way time to arrive before the count is taken. The 400 ms
        // that follow would bring about 12 more frames if playback were still running.
        QTest::qWait(200);
        const quint64 shown = player.framesShown();
        QTest::qWait(400);
        QCOMPARE(player.framesShown(), shown);
        player.togglePause();
        QTRY_VERIFY_WITH_TIMEOUT(player.framesShown() > shown, 5000);
        QSignalSpy finished(&player, &MediaPlayer::finished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(player.state(), MediaPlayer::State::Ended);
    }

    // Every message of a pipeline's bus refers to its source: one kept
    // past its handling keeps the element, and the whole pipeline, alive.
    void busWatchLetsMessagesGo()
    {
        QCOMPARE(testing::wait(gstreamer::ensureLoaded()), QString());
        GstElement *pipeline = gst_pipeline_new(nullptr);
        int handled = 0;
        // Made with new so that it can be deleted before the pipeline's references are counted at
        // the end.
        auto *watch = new gstreamer::BusWatch(pipeline, [&handled](GstMessage *) { ++handled; });
        GstMessage *message =
            gst_message_new_application(GST_OBJECT(pipeline), gst_structure_new_empty("pirve-test"));
        // gst_bus_post takes over one reference. Without this second one the message could be
        // freed after handling, and reading its count would touch freed memory.
        gst_message_ref(message); // ours, to look at it after
        GstBus *bus = gst_element_get_bus(pipeline);
        gst_bus_post(bus, message);
        QTRY_COMPARE(handled, 1);
        // Only the test's own reference is left; a higher count would mean that the watch or the
        // bus still holds the message.
        QCOMPARE(GST_MINI_OBJECT_REFCOUNT_VALUE(message), 1);
        // The message refers to the pipeline as its source, so it has to go, like the watch and
        // the bus, before the pipeline's own count can be expected to be 1.
        gst_message_unref(message);
        delete watch;
        gst_object_unref(bus);
        QCOMPARE(GST_OBJECT_REFCOUNT_VALUE(pipeline), 1);
        gst_object_unref(pipeline);
    }

    // libav names its decoding threads after the streaming thread that
    // starts them, so the largest group of same-named threads is the
    // decoder's: on a machine of many processors it took one per processor.
    void decoderThreadsAreBounded()
    {
        QCOMPARE(testing::wait(gstreamer::ensureLoaded()), QString());
        const QString path = m_dir.filePath(QStringLiteral("threads.mp4"));
        QVERIFY(encodeVideo(path, QStringLiteral("x264enc speed-preset=ultrafast ! mp4mux"),
                            QStringLiteral("0xff2040d0")));
        MediaPlayer player(QSize(320, 240));
        player.open(path);
        // Waits for shown frames because the decoder's threads exist only once decoding has begun.
        QTRY_VERIFY_WITH_TIMEOUT(player.framesShown() > 3, 10000);
        QHash<QByteArray, int> named;
        // On Linux each thread of the process has a folder here, and its `comm` file holds the
        // thread's name. A thread may end between the listing and the opening; it is then left out
        // of the count.
        for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly))
                ++named[comm.readAll().trimmed()];
        }
        int largest = 0;
        for (const int count : std::as_const(named))
            largest = std::max(largest, count);
        // The decoder's threads and the streaming thread itself.
        QVERIFY2(largest <= MediaPlayer::decoderThreads() + 1,
                 qPrintable(QStringLiteral("%1 threads of one name; %2 processors")
                                .arg(largest)
                                .arg(QThread::idealThreadCount())));
    }

    void refusesBrokenVideos_data()
    {
        QTest::addColumn<QByteArray>("file");
        QByteArray noise(64 * 1024, '\0');
        // Looks random but is the same on each run, so a failure can be repeated: the first two
        // bytes are 00 and EF.
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919) ^ (i >> 3));
        QTest::newRow("noise named .mp4") << noise;
        // The box announces 0x18 = 24 bytes but the file ends after 16, inside its first box.
        QTest::newRow("mp4 head only") << QByteArray("\0\0\0\x18"
                                                     "ftypisom\0\0\0\0",
                                                     16);
        QTest::newRow("empty") << QByteArray();
    }

    void refusesBrokenVideos()
    {
        QFETCH(QByteArray, file);
        const QString path = m_dir.filePath(QStringLiteral("broken-%1.mp4").arg(QTest::currentDataTag()));
        QVERIFY(writeFile(path, file));
        MediaPlayer player(QSize(160, 120));
        player.open(path);
        // Most fail at once; GStreamer at times loses a truncated file's
        // error, and then the loading limit must say it.
        QTRY_COMPARE_WITH_TIMEOUT(player.state(), MediaPlayer::State::Failed, MediaPlayer::kLoadingLimitMs + 5000);
        // Only the beginning is compared, so the player may add details after the general message.
        QVERIFY(player.problem().startsWith(MediaPlayer::problemCannotPlay()));
        QCOMPARE(player.framesShown(), 0u);
    }

private:
    // Created together with the test object and removed with its contents when that is destroyed.
    QTemporaryDir m_dir;
};

// Supplies main() with an application object; the waiting macros above run its events, which is
// how signals from other threads get delivered.
QTEST_MAIN(MediaTest)
#include "tst_media.moc"
