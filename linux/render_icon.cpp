// Writes the application icon into an icon theme folder at build time:
// <folder>/<n>x<n>/apps/pirve.png for the usual sizes, drawn by the same code
// as the mark on screen.
#include "ui/components/app_mark.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <icon-theme-folder>\n", argv[0]);
        return 2;
    }
    const QDir theme(QString::fromLocal8Bit(argv[1]));
    for (int side : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const QString folder = theme.filePath(QStringLiteral("%1x%1/apps").arg(side));
        if (!QDir().mkpath(folder) || !appMarkImage(side).save(folder + QStringLiteral("/pirve.png"))) {
            std::fprintf(stderr, "cannot write %s/pirve.png\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
