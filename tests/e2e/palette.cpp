// Writes the app's named colours (app/ui/theme.h) as shell assignments,
// "palette_<name>=R,G,B", for the end-to-end tests' pixel checks: the build
// makes <build>/tests/palette.sh from it, which lib.sh's use_palette reads.
#include "ui/theme.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    struct Named {
        const char *name;
        QRgb rgb;
    };
    const Named colours[] = {
        {"forest", palette::forest},
        {"coral", palette::coral},
        {"paper", palette::paper},
        {"ink", palette::ink},
        {"mint", palette::mint},
        {"notice_tint", palette::noticeTint},
        {"error_tint", palette::errorTint},
        {"send_tint", palette::sendTint},
        {"remote_tint", palette::remoteTint},
        {"text_tint", palette::textTint},
        {"mirror_tint", palette::mirrorTint},
    };
    std::FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "# Written by the build from app/ui/theme.h (tests/e2e/palette.cpp).\n");
    for (const Named &colour : colours)
        std::fprintf(out, "palette_%s=%d,%d,%d\n", colour.name, qRed(colour.rgb), qGreen(colour.rgb),
                     qBlue(colour.rgb));
    return std::fclose(out) == 0 ? 0 : 1;
}
