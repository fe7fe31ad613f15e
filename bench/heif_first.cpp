// The first HEIC of a television's life: it opens the HEIF module (and with
// it libheif and its codecs), which a later one finds open. Decodes the same
// file at screen size once, then `later` times more, in one fresh process,
// and prints the first and the median later time. Exits 1 when a decode is
// not the picture (its size, or the green square at its centre).

#include "media/image_decoder.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_heif_first <photo.heic> <later decodes>\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray data = file.readAll();
    const int later = std::max(1, atoi(argv[2]));
    const QSize screen(1920, 1080);

    auto decodeOnce = [&](double &ms) {
        QElapsedTimer timer;
        timer.start();
        const DecodedImage decoded = media::decodeImageData(data, screen);
        ms = timer.nsecsElapsed() / 1e6;
        const QImage &image = decoded.image;
        if (image.isNull() || image.height() != 1080 || qGreen(image.pixel(image.width() / 2, 540)) < 200
            || qRed(image.pixel(image.width() / 2, 540)) > 60) {
            std::fprintf(stderr, "not the picture: %s\n", qPrintable(decoded.problem));
            return false;
        }
        return true;
    };
    double first = 0;
    if (!decodeOnce(first))
        return 1;
    std::vector<double> times(size_t(later), 0.0);
    for (double &ms : times) {
        if (!decodeOnce(ms))
            return 1;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("first HEIC %.1f ms, later ones %.1f ms (median of %d): the first costs %.1f ms more\n", first, median,
                later, first - median);
    return 0;
}
