#include "gst/gst_unit.h"

#include <QCoroSignal>

#include <gst/video/video.h>

namespace gstreamer {

namespace {

// The one load of the process and those who wait for it.
class Loader : public QObject {
    Q_OBJECT

public:
    static Loader &instance()
    {
        static auto *loader = new Loader;
        return *loader;
    }
    bool running = false;
    bool done = false;
    QString problem;

Q_SIGNALS:
    void finished();
};

// Every decoder factory whose name starts with `prefix` gets `rank`.
void rankDecoders(const char *prefix, guint rank)
{
    GList *decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
    for (GList *item = decoders; item; item = item->next) {
        auto *feature = GST_PLUGIN_FEATURE(item->data);
        if (g_str_has_prefix(gst_plugin_feature_get_name(feature), prefix))
            gst_plugin_feature_set_rank(feature, rank);
    }
    gst_plugin_feature_list_free(decoders);
}

} // namespace

QCoro::Task<QString> ensureLoaded()
{
    Loader &loader = Loader::instance();
    if (loader.done)
        co_return loader.problem;
    if (loader.running) {
        co_await qCoro(&loader, &Loader::finished);
        co_return loader.problem;
    }
    loader.running = true;
    auto problem = std::make_shared<QString>();
    OffLoop load([problem] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            *problem = QString::fromUtf8(error ? error->message : "GStreamer could not be initialised");
            g_clear_error(&error);
            return;
        }
        // GStreamer 1.22 ranks the older vaapi decoders above the va ones,
        // which are the maintained path; when both are there, va wins. On a
        // box without VA-API neither exists and software decoders are used.
        if (hasElement("vah264dec") && hasElement("vaapih264dec")) {
            rankDecoders("va", GST_RANK_PRIMARY + 1); // "va" also starts "vaapi": those next
            rankDecoders("vaapi", GST_RANK_NONE);
        }
    });
    co_await std::move(load);
    loader.problem = *problem;
    loader.done = true;
    loader.running = false;
    Q_EMIT loader.finished();
    co_return loader.problem;
}

bool loaded()
{
    const Loader &loader = Loader::instance();
    return loader.done && loader.problem.isEmpty();
}

BusWatch::BusWatch(GstElement *pipeline, Handler handler, QObject *parent)
    : QObject(parent),
      m_bus(gst_element_get_bus(pipeline)),
      m_handler(std::move(handler)),
      m_self(std::make_shared<QPointer<BusWatch>>(this))
{
    // The sync handler's data is a copy of the shared pointer, freed with it.
    gst_bus_set_sync_handler(m_bus, &BusWatch::onMessage, new std::shared_ptr<QPointer<BusWatch>>(m_self),
                             [](gpointer data) { delete static_cast<std::shared_ptr<QPointer<BusWatch>> *>(data); });
}

BusWatch::~BusWatch()
{
    gst_bus_set_sync_handler(m_bus, nullptr, nullptr, nullptr);
    gst_object_unref(m_bus);
}

GstBusSyncReply BusWatch::onMessage(GstBus *, GstMessage *message, gpointer data)
{
    const auto self = *static_cast<std::shared_ptr<QPointer<BusWatch>> *>(data);
    // A sync handler that answers DROP owns the message (the bus does not
    // unref it then): it goes to the loop, which lets it go. Taking one more
    // reference here kept every message, and through their sources whole
    // pipelines, alive: some 30 MB for each video played.
    postToLoop([self, message] {
        if (BusWatch *watch = self->data())
            watch->m_handler(message);
        gst_message_unref(message);
    });
    return GST_BUS_DROP;
}

GstElement *makeElement(const char *factory, const char *name) { return gst_element_factory_make(factory, name); }

bool hasElement(const char *factory)
{
    GstElementFactory *found = gst_element_factory_find(factory);
    if (found)
        gst_object_unref(found);
    return found != nullptr;
}

namespace {

// Keeps a decoded sample mapped for as long as the QImage over it lives.
struct MappedFrame {
    GstSample *sample;
    GstVideoFrame frame;
};

void releaseMappedFrame(void *info)
{
    auto *mapped = static_cast<MappedFrame *>(info);
    gst_video_frame_unmap(&mapped->frame);
    gst_sample_unref(mapped->sample);
    delete mapped;
}

} // namespace

// QImage::Format_RGB32 is 0xffRRGGBB in native order: BGRx in memory on a
// little-endian machine, xRGB on a big-endian one.
const char *const kFrameFormat = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "BGRx" : "xRGB";

QImage wrapSample(GstSample *sample)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        gst_sample_unref(sample);
        return {};
    }
    auto *mapped = new MappedFrame{sample, {}};
    if (!gst_video_frame_map(&mapped->frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        gst_sample_unref(sample);
        delete mapped;
        return {};
    }
    const auto *data = static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
    return QImage(data, GST_VIDEO_FRAME_WIDTH(&mapped->frame), GST_VIDEO_FRAME_HEIGHT(&mapped->frame),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0), QImage::Format_RGB32, releaseMappedFrame, mapped);
}

QString messageText(GstMessage *message)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &error, &debug);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &error, &debug);
    const QString text = QString::fromUtf8(error ? error->message : "");
    g_clear_error(&error);
    g_free(debug);
    return text;
}

} // namespace gstreamer

#include "gst_unit.moc"
