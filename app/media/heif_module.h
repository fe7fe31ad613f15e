#pragma once

// What pirve-tv and its HEIF module (libpirve_heif.so, the only part that
// links libheif) hand each other. The module is opened on the first HEIF
// picture, so libheif and its codec libraries (x265, aom, dav1d, de265) are
// not mapped into a television that never shows one. Both sides are built
// from the same tree; the version guards against a stale module all the same.

#include <QImage>
#include <QSize>

namespace media::heif {

inline constexpr int kModuleVersion = 1;
inline constexpr char kEntryPoint[] = "pirve_heif_decode";
inline constexpr char kModuleFile[] = "libpirve_heif.so";

enum class Outcome : int { Decoded, Unreadable, TooLarge, NoDecoder };

struct Decoded {
    Outcome outcome = Outcome::Unreadable;
    QImage image;
    // The picture's upright size in the file (set from TooLarge on).
    QSize fullSize;
};

// The module's entry point: decodes `size` bytes at `data` to fit inside
// `bounds` into `*out`, which the caller made. Answers kModuleVersion.
using DecodeFunction = int (*)(const char *data, qsizetype size, QSize bounds, bool preferThumbnail, Decoded *out);

} // namespace media::heif
