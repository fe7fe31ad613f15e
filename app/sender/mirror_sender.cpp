/*
 * Captures an X display with a GStreamer pipeline, encodes it as H.264 or VP8 and sends it over
 * WebRTC to the side that answers its offer. start() runs the exchange as a coroutine on the event
 * loop: build() makes the pipeline, choose() opens one encoding branch, then come the offer, the
 * candidates, the posted request and the answer. GStreamer's threads reach the object only through
 * the reference-counted Shared, by its atomics or by a call queued to the loop. stop() sets
 * m_stopped and nothing clears it, so one sender serves one run.
 */
#include "sender/mirror_sender.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "gst/gst_promise.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QRandomGenerator>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace {

// One row for each codec that can be offered; the order of the rows is the order of preference.
// The payload number stands in two places: `branch` gets it through %1, while `sdpLines` spells it
// out, so 102 has to change in both. The valve comes before the encoder and starts closed, so a
// branch costs no encoding until choose() opens it.
struct Codec {
    const char *name;    // as in the SDP's rtpmap
    int payload;         // our payload type for it
    const char *encoder; // the element that must be there
    // The encoding branch, from raw I420 pictures to RTP; %1 payload type,
    // %2 SSRC, %3 gate name, %4 payloader name.
    const char *branch;
    // What the offer says about it when it is not the one webrtcbin wrote.
    const char *sdpLines;
};

// Both branches end in the same SSRC, so a switch from one to the other is
// the same stream to the television.
const Codec kCodecs[] = {
    {"H264", 102, "x264enc",
     "valve name=%3 drop=true ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=60"
     " threads=2 ! video/x-h264,profile=constrained-baseline ! rtph264pay name=%4 pt=%1 ssrc=%2 config-interval=-1"
     " aggregate-mode=zero-latency",
     "a=rtpmap:102 H264/90000\r\n"
     "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"},
    {"VP8", 96, "vp8enc",
     "valve name=%3 drop=true ! vp8enc deadline=1 cpu-used=16 end-usage=cbr target-bitrate=4000000 lag-in-frames=0"
     " keyframe-max-dist=60 threads=2 error-resilient=default ! rtpvp8pay name=%4 pt=%1 ssrc=%2 picture-id-mode=15-bit",
     "a=rtpmap:96 VP8/90000\r\n"},
};

// Returns a pointer into the static table, or null for an unknown name. The callers that use the
// result unchecked pass names that sendableCodecs() took from this same table.
const Codec *codecNamed(const QString &name)
{
    for (const Codec &codec : kCodecs) {
        if (name.compare(QLatin1String(codec.name), Qt::CaseInsensitive) == 0)
            return &codec;
    }
    return nullptr;
}

bool hasElement(const char *name)
{
    // This asks the plugin registry only and creates no element. The factory comes with a
    // reference, which is given back before the pointer is compared with null.
    GstElementFactory *factory = gst_element_factory_find(name);
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

// build() writes these names into the pipeline text and choose() finds the elements by them, for
// example "gate-H264" and "pay-H264".
QByteArray gateName(const Codec &codec) { return QByteArray("gate-") + codec.name; }
QByteArray payloaderName(const Codec &codec) { return QByteArray("pay-") + codec.name; }

// The offer as the television should read it: webrtcbin names only the codec
// whose pictures are flowing; the other one joins it, after it.
QString withCodecs(const QString &sdp, const QStringList &codecs)
{
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String("m=video ")))
            continue;
        // Payload types start at index 3: "m=video 9 UDP/TLS/RTP/SAVPF 102" has only 102 there.
        // With H264 and VP8 sendable, 102 is skipped as present and 96 is appended, so the line
        // ends in "102 96".
        QStringList media = lines[i].split(QLatin1Char(' '));
        // Starting at the m-line itself means that a section without rtpmap or fmtp lines gets the
        // new ones right after it. The scan stops at the next m= line, so attributes of another
        // section are not counted.
        qsizetype lastRtpmap = i;
        for (qsizetype j = i + 1; j < lines.size() && !lines[j].startsWith(QLatin1String("m=")); ++j) {
            if (lines[j].startsWith(QLatin1String("a=rtpmap:")) || lines[j].startsWith(QLatin1String("a=fmtp:")))
                lastRtpmap = j;
        }
        QStringList extra;
        for (const QString &name : codecs) {
            const Codec *codec = codecNamed(name);
            const QString payload = QString::number(codec->payload);
            if (media.mid(3).contains(payload))
                continue;
            media << payload;
            extra << QString::fromLatin1(codec->sdpLines).trimmed().split(QStringLiteral("\r\n"));
        }
        lines[i] = media.join(QLatin1Char(' '));
        // Adding k keeps the inserted lines in order: if the last rtpmap or fmtp line is number
        // 12, they become 13, 14 and so on.
        for (qsizetype k = 0; k < extra.size(); ++k)
            lines.insert(lastRtpmap + 1 + k, extra[k]);
        break;
    }
    return lines.join(QStringLiteral("\r\n"));
}

// The codec of the first format of the answer's video m-line.
QString chosenCodec(const QString &sdp)
{
    const QStringList lines = sdp.split(QStringLiteral("\r\n"));
    QString first;
    for (const QString &line : lines) {
        if (first.isEmpty() && line.startsWith(QLatin1String("m=video "))) {
            // Fields count from 0, so "m=video 9 UDP/TLS/RTP/SAVPF 96 102" gives "96", the format
            // the answer prefers.
            first = line.section(QLatin1Char(' '), 3, 3);
            continue;
        }
        // The space after the number keeps payload 9 from matching 96. "a=rtpmap:96 VP8/90000" is
        // cut to "VP8/90000" and then to "VP8"; upper case makes it comparable with the table's
        // names.
        if (!first.isEmpty() && line.startsWith(QStringLiteral("a=rtpmap:%1 ").arg(first)))
            return line.section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0).toUpper();
    }
    // Empty when there is no video section or its first format has no rtpmap line; start() then
    // refuses the answer as a codec that was not offered.
    return {};
}

// The returned description owns the parsed message, and the caller frees the description. The
// message is freed here only when parsing fails, before the throw.
GstWebRTCSessionDescription *description(GstWebRTCSDPType type, const QString &text)
{
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray utf8 = text.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(utf8.constData()), guint(utf8.size()), sdp)
        != GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        throw AppError::format(QStringLiteral("the television's answer is not SDP"));
    }
    return gst_webrtc_session_description_new(type, sdp);
}

// Emits a webrtcbin action and resumes on the loop with its reply; the loop
// goes on meanwhile (webrtcbin answers on its own thread). Stopping the
// sender interrupts the wait.
QCoro::Task<gstreamer::StructurePtr> call(std::vector<GstPromise *> &pending, GstElement *webrtc, const char *action,
                                          gpointer argument)
{
    // `webrtc` and `argument` are captured as plain pointers. start() keeps the descriptions it
    // passes in its own frame until the wait is over.
    gstreamer::PromiseAwaiter awaiter(pending, [webrtc, action, argument](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, action, argument, promise);
    });
    try {
        co_return co_await std::move(awaiter);
    } catch (const gstreamer::PromiseFailure &failure) {
        // An interrupted wait becomes a state error, the same one start() throws when it finds
        // itself stopped; a real failure keeps webrtcbin's message.
        if (failure.interrupted)
            throw AppError::state(QStringLiteral("mirroring was stopped"));
        throw AppError::platform(failure.message);
    }
}

} // namespace

// What GStreamer's threads touch: counters, and a way back to the loop.
struct GstScreenMirror::Shared {
    // The counters grow on streaming threads while stats() reads them on the loop, hence the
    // atomics.
    std::atomic<quint64> frames{0};
    std::atomic<quint64> bytes{0};
    std::atomic_bool mediaFlowing{false};
    GstScreenMirror *owner = nullptr; // read and cleared on the loop only
    // webrtcbin actions being waited for (loop only); here, so that a wait
    // outlives the sender it was started by.
    std::vector<GstPromise *> pending;

    // Runs `f` on the loop with the sender, if there still is one. The call is queued to the
    // application object, not to the sender, because the sender may be deleted in the meantime;
    // the lambda keeps Shared alive and looks at `owner` only when it runs. Without an application
    // object the call is dropped.
    template <typename F>
    static void post(const std::shared_ptr<Shared> &shared, F f)
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [shared, f = std::move(f)] {
                    if (shared->owner)
                        f(*shared->owner);
                },
                Qt::QueuedConnection);
    }
};

namespace {

// Each callback's user data is a shared_ptr on the heap, deleted when the callback is removed.
// This borrows the object behind it without touching the reference count.
template <typename T>
T *fromData(gpointer data)
{
    return static_cast<std::shared_ptr<T> *>(data)->get();
}

} // namespace

GstScreenMirror::GstScreenMirror(QString display, QObject *parent)
    : ScreenMirror(parent),
      m_display(std::move(display)),
      m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

// The pipeline is shut down first; calls its threads have already queued then find `owner` null
// and do nothing.
GstScreenMirror::~GstScreenMirror()
{
    stop();
    m_shared->owner = nullptr;
}

// gst_init() may be repeated without effect, and being static this can run before there is any
// sender. A machine with vp8enc but no x264enc gets just "VP8".
QStringList GstScreenMirror::sendableCodecs()
{
    gst_init(nullptr, nullptr);
    QStringList codecs;
    for (const Codec &codec : kCodecs) {
        if (hasElement(codec.encoder))
            codecs << QLatin1String(codec.name);
    }
    return codecs;
}

void GstScreenMirror::build(const QStringList &codecs)
{
    const QString display = m_display.isEmpty() ? qEnvironmentVariable("DISPLAY") : m_display;
    if (display.isEmpty())
        throw AppError::state(QStringLiteral("no X display to mirror (DISPLAY is not set)"));
    // Checked before parsing, so that a missing plugin is reported by the name of its element.
    for (const char *needed : {"ximagesrc", "webrtcbin", "videoconvert", "tee", "valve", "funnel"}) {
        if (!hasElement(needed))
            throw AppError::platform(QStringLiteral("the GStreamer element %1 is missing").arg(QLatin1String(needed)));
    }

    // The upper bound is exclusive, so the value lies between 1 and 0x7ffffffe: never zero, and
    // within a signed 32-bit integer. It is drawn once, for both branches.
    const quint32 ssrc = QRandomGenerator::global()->bounded(1u, 0x7fffffffu);
    // The one-picture leaky queues throw out the old picture when a new one arrives, so a slow
    // encoder costs pictures rather than growing delay.
    QString text = QStringLiteral("ximagesrc name=capture display-name=\"%1\" use-damage=false show-pointer=true"
                                  " ! video/x-raw,framerate=%2/1 ! queue leaky=downstream max-size-buffers=1"
                                  " ! videoconvert n-threads=2 ! video/x-raw,format=I420 ! tee name=split"
                                  " funnel name=merge ! webrtcbin name=send bundle-policy=max-bundle")
                       .arg(display)
                       .arg(kFramesPerSecond);
    // The inner arg() calls fill in the codec's own %1 to %4 before the branch goes into the outer
    // text. "split." and "merge." give each branch its own pad on the tee and on the funnel.
    for (const QString &name : codecs) {
        const Codec *codec = codecNamed(name);
        text += QStringLiteral(" split. ! queue leaky=downstream max-size-buffers=1 ! %1 ! merge.")
                    .arg(QString::fromLatin1(codec->branch)
                             .arg(codec->payload)
                             .arg(ssrc)
                             .arg(QString::fromLatin1(gateName(*codec)))
                             .arg(QString::fromLatin1(payloaderName(*codec))));
    }
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(text.toUtf8().constData(), &error);
    // gst_parse_launch() can report an error and still return a partly built pipeline, which then
    // has to be released too.
    if (error) {
        const QString message = QString::fromUtf8(error->message);
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        throw AppError::platform(message);
    }
    // Once these members are set, stop() releases both, so a later throw in start() leaks neither.
    // gst_bin_get_by_name() returns a reference of its own, which is why m_webrtc is released
    // apart from the pipeline.
    m_pipeline = pipeline;
    m_webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "send");
    // Send only: the television sends nothing back but its reports.
    if (GstPad *sink = gst_element_get_static_pad(m_webrtc, "sink_0")) {
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            gst_object_unref(transceiver);
        }
        gst_object_unref(sink);
    }

    // Every callback gets its own shared_ptr, so Shared lives for as long as GStreamer could still
    // call one of them, even past the sender.
    auto *ref = new std::shared_ptr<Shared>(m_shared);
    auto release = [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Shared> *>(data); };

    // Pictures have reached the connection: the offer can name the stream.
    g_signal_connect_data(m_webrtc, "on-negotiation-needed", G_CALLBACK(+[](GstElement *, gpointer data) {
                              fromData<Shared>(data)->mediaFlowing = true;
                          }),
                          ref, release, GConnectFlags(0));
    g_signal_connect_data(m_webrtc, "notify::connection-state",
                          G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                              GstWebRTCPeerConnectionState state;
                              g_object_get(webrtc, "connection-state", &state, nullptr);
                              // Only the two final states end the mirroring; a merely disconnected
                              // peer can still come back.
                              if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
                                  && state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
                                  return;
                              const auto &shared = *static_cast<std::shared_ptr<Shared> *>(data);
                              Shared::post(shared, [state](GstScreenMirror &mirror) {
                                  mirror.endWith(state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
                                                     ? QStringLiteral("the connection to the television failed")
                                                     : QStringLiteral("the television closed the connection"));
                              });
                          }),
                          new std::shared_ptr<Shared>(m_shared), release, GConnectFlags(0));

    // Frames: encoded pictures entering a payloader; bytes: RTP leaving the funnel.
    GstElement *merge = gst_bin_get_by_name(GST_BIN(pipeline), "merge");
    GstPad *out = gst_element_get_static_pad(merge, "src");
    // Measured in front of webrtcbin, the sizes include the RTP headers but not what encryption
    // and transport add.
    gst_pad_add_probe(
        out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            Shared *shared = fromData<Shared>(data);
            // Packets may come singly or as a list, so the probe asks for both kinds and tells
            // them apart here.
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                shared->bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
            } else {
                GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                    shared->bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Shared>(m_shared), [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    gst_object_unref(out);
    gst_object_unref(merge);
    for (const QString &name : codecs) {
        // Both payloaders add to the same counter, so the number of frames runs on when the codec
        // changes.
        GstElement *payloader = gst_bin_get_by_name(GST_BIN(pipeline), payloaderName(*codecNamed(name)).constData());
        GstPad *pad = gst_element_get_static_pad(payloader, "sink");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *, gpointer data) {
                ++fromData<Shared>(data)->frames;
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<Shared>(m_shared),
            [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
        gst_object_unref(pad);
        gst_object_unref(payloader);
    }

    // A capture that fails (the X server went away) or an encoder error ends
    // the mirroring; nothing else on the bus matters.
    GstBus *bus = gst_element_get_bus(pipeline);
    // The handler runs on the thread that posted the message, often one of the pipeline's own.
    // Shutting the pipeline down from there would make that thread wait for itself, so the ending
    // is posted to the loop.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                QString text = QStringLiteral("the screen capture ended");
                if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                    GError *error = nullptr;
                    gst_message_parse_error(message, &error, nullptr);
                    text = QString::fromUtf8(error ? error->message : "GStreamer failed");
                    g_clear_error(&error);
                }
                Shared::post(*static_cast<std::shared_ptr<Shared> *>(data),
                             [text](GstScreenMirror &mirror) { mirror.endWith(text); });
            }
            // Dropped messages are ours to let go; one kept holds the pipeline.
            gst_message_unref(message);
            // Nothing here reads the bus queue, so messages left on it would pile up.
            return GST_BUS_DROP;
        },
        new std::shared_ptr<Shared>(m_shared), [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    gst_object_unref(bus);
}

// start() calls this before the pipeline plays, when m_codec is empty and `running` stays false,
// and again if the answer names another codec, when the switch happens under live pictures.
void GstScreenMirror::choose(const QString &name)
{
    // Each lookup returns a new reference, or null for a branch that was not built, hence the
    // unref calls on every path below.
    auto element = [this](const QByteArray &elementName) {
        return gst_bin_get_by_name(GST_BIN(m_pipeline), elementName.constData());
    };
    // Both branches share the SSRC, so SRTP sees one stream: the new
    // payloader must go on beyond the old one's sequence numbers, or SRTP
    // refuses its packets as replays. A payloader takes its first sequence
    // number when it starts, so an idle one stays stopped until chosen. The
    // old branch is closed first; the pictures already past its gate still
    // go out, so the new numbers leave room for them.
    constexpr guint kSeqnumRoom = 1000;
    guint nextSeqnum = 0;
    bool running = false;
    if (const Codec *current = m_codec.isEmpty() ? nullptr : codecNamed(m_codec)) {
        GstElement *gate = element(gateName(*current));
        GstElement *payloader = element(payloaderName(*current));
        if (gate && payloader && m_codec != name) {
            g_object_set(gate, "drop", TRUE, nullptr);
            guint last = 0;
            g_object_get(payloader, "seqnum", &last, nullptr);
            // RTP sequence numbers have 16 bits, so the sum wraps: a last number of 65000 gives
            // 66000, which becomes 464.
            nextSeqnum = (last + kSeqnumRoom) & 0xffff;
            running = true;
        }
        if (gate)
            gst_object_unref(gate);
        if (payloader)
            gst_object_unref(payloader);
    }
    for (const Codec &codec : kCodecs) {
        const bool chosen = name == QLatin1String(codec.name);
        GstElement *payloader = element(payloaderName(codec));
        GstElement *gate = element(gateName(codec));
        if (!payloader || !gate) {
            if (payloader)
                gst_object_unref(payloader);
            if (gate)
                gst_object_unref(gate);
            continue;
        }
        if (chosen) {
            // The order matters: the offset must be set before the payloader starts, since it is
            // read then, and the gate opens last, so that no picture meets a stopped payloader.
            // Before the first start no offset is needed, and the pipeline's own state change
            // brings the unlocked payloader up.
            if (running)
                g_object_set(payloader, "seqnum-offset", gint(nextSeqnum), nullptr);
            gst_element_set_locked_state(payloader, FALSE);
            if (running)
                gst_element_sync_state_with_parent(payloader);
            g_object_set(gate, "drop", FALSE, nullptr);
        } else {
            g_object_set(gate, "drop", TRUE, nullptr);
            // The locked state keeps the pipeline from starting the idle payloader along with the
            // rest. During a switch the old payloader is left running, to send the pictures
            // already past its gate.
            if (!running) {
                gst_element_set_locked_state(payloader, TRUE);
                gst_element_set_state(payloader, GST_STATE_READY);
            }
        }
        gst_object_unref(payloader);
        gst_object_unref(gate);
    }
    m_codec = name;
}

// Polls every 20 ms and returns true once `done` holds, or false when the time is up or the sender
// was stopped or deleted. `done` is tested before the limit, so a condition met by the last tick
// still counts. The timer is local to the coroutine and so survives the sender.
QCoro::Task<bool> GstScreenMirror::waitUntil(std::function<bool()> done, int limitMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.setInterval(20);
    tick.start();
    // The sender may be gone by a tick: looked at before anything of it.
    const QPointer<GstScreenMirror> self(this);
    for (;;) {
        if (!self || m_stopped)
            co_return false;
        if (done())
            co_return true;
        if (elapsed.elapsed() >= limitMs)
            co_return false;
        co_await qCoro(&tick, &QTimer::timeout);
    }
}

QCoro::Task<> GstScreenMirror::start(PostOffer post)
{
    // Kept for the waits below: they may end after the sender is gone.
    const std::shared_ptr<Shared> shared = m_shared;
    const QPointer<GstScreenMirror> self(this);
    try {
        const QStringList codecs = sendableCodecs();
        if (codecs.isEmpty())
            throw AppError::platform(QStringLiteral("no VP8 or H.264 encoder is installed"));
        build(codecs);
        // A provisional choice, as one branch must run for webrtcbin to have a stream to offer;
        // the answer may change it.
        choose(codecs.first());
        // Only an outright failure is caught here. A state change that is still under way passes,
        // and the wait below decides whether pictures really come.
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw AppError::platform(QStringLiteral("the screen capture could not start"));

        // Two signs are needed: webrtcbin has asked for negotiation, and RTP data has left the
        // funnel.
        const bool flowing = co_await waitUntil(
            [this] { return m_shared->mediaFlowing.load() && m_shared->bytes.load() > 0; }, kCaptureLimitMs);
        // The sender can be stopped or deleted during any co_await, so this check follows each of
        // them before a member is used again. `self` comes first because m_stopped cannot be read
        // from a deleted object.
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));
        if (!flowing)
            throw AppError::platform(QStringLiteral("the screen capture delivered no pictures"));

        const gstreamer::StructurePtr created = co_await call(shared->pending, m_webrtc, "create-offer", nullptr);
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));
        GstWebRTCSessionDescription *offer = nullptr;
        if (created)
            gst_structure_get(created.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer)
            throw AppError::platform(QStringLiteral("the WebRTC stack made no offer"));
        // The guard lives in the coroutine's frame, so the offer stays valid through the wait for
        // set-local-description and is freed on a throw as well.
        const auto freeOffer = qScopeGuard([offer] { gst_webrtc_session_description_free(offer); });
        co_await call(shared->pending, m_webrtc, "set-local-description", offer);
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));

        // No trickle: the offer goes out with every candidate in it.
        GstElement *webrtc = m_webrtc;
        // The result is left unused: after kGatheringLimitMs the offer goes out with the
        // candidates found so far. The plain `webrtc` pointer is not read after stop() has
        // released the element, because waitUntil() checks m_stopped before it calls the lambda.
        co_await waitUntil(
            [webrtc] {
                GstWebRTCICEGatheringState state;
                g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
            },
            kGatheringLimitMs);
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));
        // Read back from webrtcbin because `offer` was made before the candidates were gathered.
        GstWebRTCSessionDescription *local = nullptr;
        g_object_get(m_webrtc, "local-description", &local, nullptr);
        if (!local)
            throw AppError::platform(QStringLiteral("the WebRTC stack has no local description"));
        gchar *sdp = gst_sdp_message_as_text(local->sdp);
        // Only the posted text names the additional codec; webrtcbin keeps the local description
        // it was given.
        const QString offered = withCodecs(QString::fromUtf8(sdp), codecs);
        g_free(sdp);
        gst_webrtc_session_description_free(local);

        Json request = Json::object();
        request["sdp"] = offered.toStdString();
        request["type"] = "offer";
        const Json answer = co_await post(std::move(request));
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));

        const QString answerSdp = QString::fromStdString(answer.at("sdp").get<std::string>());
        const QString codec = chosenCodec(answerSdp);
        if (!codecs.contains(codec))
            throw AppError::format(QStringLiteral("the television answered with a codec that was not offered"));
        GstWebRTCSessionDescription *remote = description(GST_WEBRTC_SDP_TYPE_ANSWER, answerSdp);
        const auto freeRemote = qScopeGuard([remote] { gst_webrtc_session_description_free(remote); });
        co_await call(shared->pending, m_webrtc, "set-remote-description", remote);
        if (!self || m_stopped)
            throw AppError::state(QStringLiteral("mirroring was stopped"));
        // The switch waits until the answer has been accepted. If H264 was started and the answer
        // begins with VP8, the branches change here; otherwise the running one stays.
        if (codec != m_codec)
            choose(codec);
        qCInfo(lcMirror) << "mirroring the screen with" << codec;
    } catch (...) {
        // A deleted sender has already been through stop() in its destructor. The error goes on to
        // whoever awaits start().
        if (self)
            stop();
        throw;
    }
}

// May be called repeatedly: start() on failure, endWith() and the destructor all come here.
// m_stopped is set before the waits are interrupted, so that a coroutine resumed by this already
// sees it.
void GstScreenMirror::stop()
{
    m_stopped = true;
    gstreamer::PromiseAwaiter::interruptAll(m_shared->pending);
    // Exchanging the member for null makes a second call skip the release. The pipeline has to
    // reach the NULL state before its last reference goes.
    if (GstElement *pipeline = std::exchange(m_pipeline, nullptr)) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    if (GstElement *webrtc = std::exchange(m_webrtc, nullptr))
        gst_object_unref(webrtc);
}

// Handles endings that nobody here asked for. An error and a closed connection may both be queued,
// but the first one sets m_stopped, so `ended` is emitted once at most, and not at all after a
// plain stop(). The signal comes last, when everything has been released.
void GstScreenMirror::endWith(const QString &reason)
{
    if (m_stopped)
        return;
    stop();
    Q_EMIT ended(reason);
}

// The counters are loaded one after the other, so they may be a packet apart. They live in Shared,
// not in the pipeline, and can still be read after stop().
ScreenMirror::Stats GstScreenMirror::stats() const
{
    return Stats{m_shared->frames.load(), m_shared->bytes.load(), m_codec};
}

// Each call makes a new sender without a parent, owned by the caller, which captures the display
// named by $DISPLAY.
ScreenMirrorFactory gstScreenMirrorFactory()
{
    return [] { return std::make_unique<GstScreenMirror>(); };
}
