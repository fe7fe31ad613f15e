// The HEIF module: the only code of the program that links libheif.

#include "media/heif_module.h"
#include "media/image_decoder.h"

#include <libheif/heif.h>

#include <memory>
#include <vector>

namespace {

using media::fitWithin;
using media::kMaxSide;
using media::kMaxWholePixels;
using media::heif::Decoded;
using media::heif::Outcome;

struct ContextFree {
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image *i) const { heif_image_release(i); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using Image = std::unique_ptr<heif_image, ImageFree>;

// Once per process: libheif keeps its plug-in registry global.
void initialise()
{
#if LIBHEIF_HAVE_VERSION(1, 13, 0)
    static const bool done = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)done;
#endif
}

// The smallest stored thumbnail that still covers `bounds`, if any.
Handle coveringThumbnail(heif_image_handle *primary, QSize bounds)
{
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0 || count > 16)
        return {};
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
    Handle best;
    for (heif_item_id id : ids) {
        heif_image_handle *thumbnail = nullptr;
        if (heif_image_handle_get_thumbnail(primary, id, &thumbnail).code != heif_error_Ok)
            continue;
        Handle candidate(thumbnail);
        const int w = heif_image_handle_get_width(thumbnail), h = heif_image_handle_get_height(thumbnail);
        if (w < bounds.width() && h < bounds.height())
            continue;
        if (!best
            || qint64(w) * h
                   < qint64(heif_image_handle_get_width(best.get())) * heif_image_handle_get_height(best.get()))
            best = std::move(candidate);
    }
    return best;
}

// libheif's own wording never reaches the screen: the program words each outcome.
void decode(const char *data, size_t size, QSize bounds, bool preferThumbnail, Decoded &result)
{
    initialise();
    Context context(heif_context_alloc());
    // libheif's own bound on a side, besides ours on the pixel count.
    heif_context_set_maximum_image_size_limit(context.get(), kMaxSide);
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    if (error.code != heif_error_Ok)
        return;
    heif_image_handle *primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
        return;
    Handle handle(primary);
    // The handle's size is the upright one: rotation boxes already applied.
    const QSize full(heif_image_handle_get_width(primary), heif_image_handle_get_height(primary));
    if (full.isEmpty())
        return;
    result.fullSize = full;
    if (qint64(full.width()) * full.height() > kMaxWholePixels || full.width() > kMaxSide || full.height() > kMaxSide) {
        result.outcome = Outcome::TooLarge;
        return;
    }
    if (preferThumbnail) {
        if (Handle thumbnail = coveringThumbnail(primary, bounds))
            handle = std::move(thumbnail);
    }
    heif_image *decoded = nullptr;
    error = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    if (error.code != heif_error_Ok) {
        if (error.code == heif_error_Unsupported_feature && error.subcode == heif_suberror_Unsupported_codec)
            result.outcome = Outcome::NoDecoder;
        return;
    }
    Image image(decoded);
    int stride = 0;
    const uint8_t *pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    if (!pixels || width <= 0 || height <= 0)
        return;
    // A view over libheif's buffer, scaled (or copied) before it is released.
    const QImage view(pixels, width, height, stride, QImage::Format_RGBA8888);
    const QSize fitted = fitWithin(view.size(), bounds);
    QImage owned =
        fitted == view.size() ? view.copy() : view.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    result.image = owned.hasAlphaChannel() && heif_image_handle_has_alpha_channel(handle.get())
                       ? owned.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                       : owned.convertToFormat(QImage::Format_RGB32);
    result.outcome = Outcome::Decoded;
}

} // namespace

extern "C" Q_DECL_EXPORT int pirve_heif_decode(const char *data, qsizetype size, QSize bounds, bool preferThumbnail,
                                              Decoded *out)
{
    // Called from the decoding threads of the program: what it touches is
    // its own, and libheif's registry was made once by initialise().
    if (out && data && size > 0)
        decode(data, size_t(size), bounds, preferThumbnail, *out);
    return media::heif::kModuleVersion;
}
