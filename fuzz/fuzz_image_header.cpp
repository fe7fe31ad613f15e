// A received file is decoded for the screen whatever it holds: the decoder
// must never crash, never allocate what a header merely claims, and either
// give a picture within the asked bounds or a reason.
#include "fuzz_support.h"
#include "media/image_decoder.h"
#include "media/media_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::application();
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)mediaKindOf(bytes.left(64), QStringLiteral("x.jpg"));
    const QSize bounds(320, 180);
    const DecodedImage decoded = media::decodeImageData(QByteArray(bytes), bounds, size % 2 == 0);
    if (decoded.image.isNull() == decoded.problem.isEmpty())
        fuzzing::broken("a decode gave neither a picture nor a reason, or both");
    if (!decoded.image.isNull() && (decoded.image.width() > bounds.width() || decoded.image.height() > bounds.height()))
        fuzzing::broken("a picture came out larger than asked");
    return 0;
}
