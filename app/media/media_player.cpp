#include "media/media_player.h"

#include "gst/gst_unit.h"

#include <gst/app/gstappsink.h>

#include <QCoroSignal>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

// What the streaming thread shares with the loop for one pipeline: who to
// hand pictures to, and how many are on their way (beyond one, the next is
// dropped: the loop is behind and a queue would only add delay and memory).
struct MediaPlayer::Sink {
    std::shared_ptr<QPointer<MediaPlayer>> player;
    quint64 generation = 0;
    std::atomic<int> inFlight{0};
    std::atomic<quint64> dropped{0};

    // On the streaming thread.
    static GstFlowReturn onSample(GstAppSink *appsink, gpointer data)
    {
        auto sink = *static_cast<std::shared_ptr<Sink> *>(data);
        GstSample *sample = gst_app_sink_pull_sample(appsink);
        if (!sample)
            return GST_FLOW_EOS;
        if (sink->inFlight.load() >= 1) {
            sink->dropped.fetch_add(1);
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        QImage frame = gstreamer::wrapSample(sample);
        if (frame.isNull())
            return GST_FLOW_OK;
        sink->inFlight.fetch_add(1);
        gstreamer::postToLoop([sink, frame = std::move(frame)]() mutable {
            sink->inFlight.fetch_sub(1);
            if (MediaPlayer *player = sink->player->data())
                player->presentFrame(sink->generation, std::move(frame));
        });
        return GST_FLOW_OK;
    }
};

namespace {

// Pipelines on their way to NULL on their own threads. A new playbin3 that
// starts while an old one is still being torn down stalled now and then
// (about one start in six here, never posting an error), so a start waits
// for them; the loop does not.
class Teardowns : public QObject {
    Q_OBJECT

public:
    static Teardowns &instance()
    {
        static auto *teardowns = new Teardowns;
        return *teardowns;
    }
    int pending = 0;

Q_SIGNALS:
    void finished();
};

// libav's software decoders start as many threads as the machine has
// processors, not as many as this process may run on; on a box of many
// processors each thread of frame threading held its own pictures (1080p
// H.264 on 15 processors: 16 threads and some 700 MB), and every thread adds
// a picture of delay before the first one comes out. As many as we may run
// on, and no more than kMaxDecoderThreads, decode 1080p as fast.
void boundDecoderThreads(GstElement *, GstElement *element, gpointer)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || !g_str_has_prefix(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "avdec_"))
        return;
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads");
    if (!spec || spec->value_type != G_TYPE_INT)
        return;
    g_object_set(element, "max-threads", MediaPlayer::decoderThreads(), nullptr);
}

} // namespace

int MediaPlayer::decoderThreads() { return std::clamp(QThread::idealThreadCount(), 1, kMaxDecoderThreads); }

QString MediaPlayer::problemCannotPlay()
{
    return QStringLiteral("Bu dosya oynatılamadı: bozuk ya da desteklenmeyen bir biçimde.");
}
QString MediaPlayer::problemNoPlayer()
{
    return QStringLiteral("Oynatıcı başlatılamadı: GStreamer bu TV’de çalışmıyor.");
}

MediaPlayer::MediaPlayer(QSize frameBounds, QObject *parent) : QObject(parent), m_frameBounds(frameBounds) {}

MediaPlayer::~MediaPlayer() { close(); }

void MediaPlayer::prepare()
{
    if (gstreamer::loaded())
        return;
    // Whoever opens a file meanwhile joins this load.
    QCoro::Task<QString> loading = gstreamer::ensureLoaded(); // runs on by itself
}

QCoro::Task<> MediaPlayer::open(QString path)
{
    close();
    const quint64 generation = ++m_generation;
    m_path = path;
    m_problem.clear();
    setState(State::Loading);
    QPointer<MediaPlayer> self(this);
    const QString problem = co_await gstreamer::ensureLoaded();
    if (!self || generation != m_generation)
        co_return; // another file was opened meanwhile
    if (!problem.isEmpty()) {
        fail(problemNoPlayer());
        co_return;
    }
    Teardowns &teardowns = Teardowns::instance();
    while (teardowns.pending > 0) {
        co_await qCoro(&teardowns, &Teardowns::finished);
        if (!self || generation != m_generation)
            co_return;
    }
    GstElement *pipeline = gstreamer::makeElement("playbin3");
    if (!pipeline) {
        fail(problemNoPlayer());
        co_return;
    }
    // On the streaming threads, for every element playbin3 adds (the decoder among them).
    g_signal_connect(pipeline, "element-setup", G_CALLBACK(&boundDecoderThreads), nullptr);
    // Turned by the file's rotation tag, scaled before conversion (cheaper in
    // YUV), converted to the QImage layout, at most the screen's size.
    const QByteArray description =
        QByteArrayLiteral(
            "videoflip video-direction=auto ! videoscale ! videoconvert ! capsfilter caps=video/x-raw,format=")
        + gstreamer::kFrameFormat + ",pixel-aspect-ratio=1/1,width=[1," + QByteArray::number(m_frameBounds.width())
        + "],height=[1," + QByteArray::number(m_frameBounds.height())
        + "] ! appsink name=frames sync=true max-buffers=1 drop=true enable-last-sample=false";
    GError *error = nullptr;
    GstElement *videoSink = gst_parse_bin_from_description(description.constData(), TRUE, &error);
    if (!videoSink) {
        g_clear_error(&error);
        gst_object_unref(gst_object_ref_sink(pipeline));
        fail(problemNoPlayer());
        co_return;
    }
    m_sink = std::make_shared<Sink>();
    m_sink->player = std::make_shared<QPointer<MediaPlayer>>(this);
    m_sink->generation = generation;
    GstElement *appsink = gst_bin_get_by_name(GST_BIN(videoSink), "frames");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Sink::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<Sink>(m_sink),
                               [](gpointer data) { delete static_cast<std::shared_ptr<Sink> *>(data); });
    gst_object_unref(appsink);

    gchar *uri = gst_filename_to_uri(path.toLocal8Bit().constData(), nullptr);
    g_object_set(pipeline, "uri", uri, "video-sink", videoSink, "volume", std::pow(m_volume, 3), nullptr);
    g_free(uri);
    m_pipeline = GST_ELEMENT(gst_object_ref_sink(pipeline));
    m_bus = new gstreamer::BusWatch(
        m_pipeline, [this](GstMessage *message) { handleMessage(message); }, this);
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail(problemCannotPlay());
        co_return;
    }
    QTimer::singleShot(kLoadingLimitMs, this, [this, generation] {
        if (generation == m_generation && m_state == State::Loading)
            fail(problemCannotPlay());
    });
}

void MediaPlayer::close()
{
    releasePipeline();
    m_frame = QImage();
    if (m_state != State::Idle) {
        m_state = State::Idle;
        Q_EMIT stateChanged();
    }
}

void MediaPlayer::releasePipeline()
{
    ++m_generation;
    delete m_bus;
    m_bus = nullptr;
    if (m_sink) {
        m_droppedBefore += m_sink->dropped.load();
        m_sink.reset();
    }
    if (m_pipeline) {
        // Going to NULL joins the streaming threads: not on the loop.
        GstElement *pipeline = std::exchange(m_pipeline, nullptr);
        ++Teardowns::instance().pending;
        std::thread([pipeline] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            gstreamer::postToLoop([] {
                Teardowns &teardowns = Teardowns::instance();
                --teardowns.pending;
                Q_EMIT teardowns.finished();
            });
        }).detach();
    }
}

void MediaPlayer::play()
{
    if (!m_pipeline || m_state == State::Failed)
        return;
    if (m_state == State::Ended) {
        gst_element_seek_simple(m_pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                0);
    }
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    setState(State::Playing);
}

void MediaPlayer::pause()
{
    if (!m_pipeline || m_state == State::Failed || m_state == State::Ended)
        return;
    gst_element_set_state(m_pipeline, GST_STATE_PAUSED);
    setState(State::Paused);
}

void MediaPlayer::togglePause()
{
    if (m_state == State::Playing || m_state == State::Loading)
        pause();
    else
        play();
}

void MediaPlayer::seekBy(qint64 ms)
{
    if (!m_pipeline || m_state == State::Failed)
        return;
    const qint64 position = positionMs();
    if (position < 0)
        return;
    qint64 target = std::max<qint64>(0, position + ms);
    const qint64 duration = durationMs();
    if (duration > 0)
        target = std::min(target, std::max<qint64>(0, duration - 500));
    if (m_state == State::Ended)
        setState(State::Paused);
    gst_element_seek_simple(m_pipeline, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST),
                            target * GST_MSECOND);
}

void MediaPlayer::changeVolume(double delta)
{
    m_volume = std::clamp(std::round((m_volume + delta) * 20) / 20, 0.0, 1.0);
    if (m_pipeline)
        g_object_set(m_pipeline, "volume", std::pow(m_volume, 3), nullptr);
    Q_EMIT stateChanged();
}

qint64 MediaPlayer::positionMs() const
{
    gint64 position = -1;
    if (!m_pipeline || !gst_element_query_position(m_pipeline, GST_FORMAT_TIME, &position) || position < 0)
        return -1;
    return position / GST_MSECOND;
}

qint64 MediaPlayer::durationMs() const
{
    gint64 duration = -1;
    if (!m_pipeline || !gst_element_query_duration(m_pipeline, GST_FORMAT_TIME, &duration) || duration < 0)
        return -1;
    return duration / GST_MSECOND;
}

quint64 MediaPlayer::framesDropped() const { return m_droppedBefore + (m_sink ? m_sink->dropped.load() : 0); }

void MediaPlayer::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void MediaPlayer::fail(const QString &problem)
{
    m_problem = problem;
    // Stops the sound and frees the pipeline off the loop: a pipeline whose
    // streaming thread has just failed can hold a state change for seconds.
    // The last frame stays behind the message.
    releasePipeline();
    setState(State::Failed);
}

void MediaPlayer::handleMessage(GstMessage *message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        if (m_state != State::Failed) {
            const QString detail = gstreamer::messageText(message);
            // Failing frees the bus watch that is calling us: done just after.
            QMetaObject::invokeMethod(
                this,
                [this, generation = m_generation, detail] {
                    if (generation == m_generation && m_state != State::Failed)
                        fail(problemCannotPlay() + (detail.isEmpty() ? QString() : QStringLiteral("\n") + detail));
                },
                Qt::QueuedConnection);
        }
        break;
    case GST_MESSAGE_EOS:
        setState(State::Ended);
        Q_EMIT finished();
        break;
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(m_pipeline) && m_state == State::Loading) {
            GstState now;
            gst_message_parse_state_changed(message, nullptr, &now, nullptr);
            if (now == GST_STATE_PLAYING)
                setState(State::Playing);
        }
        break;
    default:
        break;
    }
}

void MediaPlayer::presentFrame(quint64 generation, QImage frame)
{
    if (generation != m_generation)
        return;
    m_frame = std::move(frame);
    ++m_framesShown;
    Q_EMIT frameChanged();
}

#include "media_player.moc"
