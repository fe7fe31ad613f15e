#pragma once

#include "media/image_decoder.h"

namespace media {

// Decodes a HEIF-family picture (HEIC, AVIF) with libheif, through the HEIF
// module, opened by the first call (on the thread that decodes). libheif
// applies the file's own rotation and mirroring boxes (EXIF orientation is
// not applied on top: that would turn it twice). With `preferThumbnail`, a
// thumbnail stored in the file that covers `bounds` is decoded instead of the
// whole picture. Without a usable module the picture is unreadable, as a
// broken file is.
DecodedImage decodeHeif(const QByteArray &data, QSize bounds, bool preferThumbnail);

} // namespace media
