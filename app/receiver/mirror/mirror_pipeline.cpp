// Over 600 lines: one peer connection's life (building, negotiation, the
// transports, statistics, closing) shares its private state throughout.

#include "receiver/mirror/mirror_pipeline.h"

#include "domain/app_error.h"
#include "domain/logging.h"
#include "receiver/mirror/mirror_gst.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <QCoroSignal>

#include <atomic>
#include <set>
#include <vector>

namespace mirror {

namespace {

// Pictures posted to the loop and not yet taken. A loop that falls behind
// skips pictures instead of queueing them without bound.
constexpr int kFramesInFlight = 2;

// Packets waiting for the decoder, by their timestamps. A receiver that falls
// behind (a starved CPU, or the decoder still being plugged in while the
// first packets arrive) drops the oldest beyond this instead of showing every
// picture later and later: a backlog would otherwise drain only as fast as
// the decoder outruns the sender, which on a busy machine is never.
constexpr guint64 kDecoderBacklogNs = 100 * GST_MSECOND;
// And by count, should packets come without timestamps: far above a large
// keyframe's packets, which arrive at once and must not be cut.
constexpr guint kDecoderBacklogPackets = 2000;

// A sender that has sent neither a media packet nor an RTCP report for this
// long is taken as gone (disconnected), so that a sender that was killed or
// lost its network leaves the screen within a few seconds. Screen senders
// send pictures continuously and video RTCP reports about once a second.
constexpr qint64 kSilenceLimitMs = 2000;

// A video stream whose packets keep coming while no picture has come out of
// its decoder for this long is waiting for a keyframe that was never sent:
// the depayloader asks once when it sees a gap, and that one request (or the
// keyframe answering it) can be lost. It is asked again at this pace until
// pictures come; without that, an H.264 sender that sends keyframes only when
// asked leaves the screen standing still until the next gap, which on a good
// network never comes.
constexpr qint64 kPictureWaitMs = 500;

// Elements of the audio branch carry this prefix: a failure there silences
// the sound, not the connection.
constexpr const char *kAudioPrefix = "audio-";

qint64 monotonicMs() { return g_get_monotonic_time() / 1000; }

quint64 nextSerial()
{
    static quint64 serial = 0;
    return ++serial;
}

} // namespace

// ---- the GStreamer side --------------------------------------------------------------

// What GStreamer's threads may touch: a weak link to the connection (only ever
// locked on the loop), the stream table and the picture counter.
struct Relay {
    std::weak_ptr<PeerConnection> owner;
    // Written on the loop before the remote description is handed to
    // webrtcbin; only read afterwards, by the pads that description creates.
    std::vector<QStringList> streamsByMline;
    std::atomic<int> framesInFlight{0};
    // When the last media packet came in (monotonic ms), kept by a probe on
    // GStreamer's threads without a trip to the loop for each packet.
    std::atomic<qint64> lastPacketMs{0};
    std::atomic<int> audioBranches{0};
};
using RelayRef = std::shared_ptr<Relay>;

// One video stream's pictures against its packets, kept on GStreamer's
// threads: when the last picture came out, and the count carried by our last
// keyframe request (each request must differ from the one before, or the RTP
// session sends it with the same FIR number, which a sender may take for a
// repeat of a request it has answered).
struct PictureWatch {
    std::atomic<qint64> lastPictureMs{monotonicMs()};
    std::atomic<qint64> lastAskedMs{0};
    std::atomic<int> asked{0};
};

struct DecodeContext {
    RelayRef relay;
    QString stream;
    std::shared_ptr<PictureWatch> watch = std::make_shared<PictureWatch>();
};

struct PeerConnection::Private {
    PeerConnection *q;
    quint64 serial = nextSerial();
    GstElement *pipeline = nullptr; // owned
    GstElement *webrtc = nullptr;   // inside the pipeline
    RelayRef relay = std::make_shared<Relay>();
    std::vector<GstPromise *> pending;
    std::vector<GObject *> transports; // DTLS transports we watch, owned refs
    std::set<guint> mediaSsrcs;
    std::set<guint> reportedMlines;
    IceGatheringState gathering = IceGatheringState::New;
    ConnectionState state = ConnectionState::New;
    QElapsedTimer lastHeard;
    QTimer silenceCheck;
    bool silent = false;
    bool closing = false;
    bool closed = false;

    explicit Private(PeerConnection *owner) : q(owner)
    {
        silenceCheck.setInterval(250);
        QObject::connect(&silenceCheck, &QTimer::timeout, owner, [this] { checkSilence(); });
    }
    ~Private() { releaseTransports(); }

    // Runs `f` with the connection on the loop, if it still exists then.
    template <typename F>
    static void post(const RelayRef &relay, F f)
    {
        postToLoop([owner = relay->owner, f = std::move(f)]() mutable {
            if (std::shared_ptr<PeerConnection> connection = owner.lock())
                f(*connection->d);
        });
    }

    template <typename F>
    static void connectSignal(gpointer instance, const char *signal, F callback, const RelayRef &relay)
    {
        g_signal_connect_data(
            instance, signal, G_CALLBACK(+callback), new RelayRef(relay),
            [](gpointer data, GClosure *) { delete static_cast<RelayRef *>(data); }, GConnectFlags(0));
    }

    static const RelayRef &relayOf(gpointer data) { return *static_cast<RelayRef *>(data); }

    // -- on GStreamer's threads --

    static void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        const RelayRef &relay = relayOf(data);
        // The pad appears before any caps have flowed: its kind comes from
        // the transceiver, its SSRC from the RTP session's pad behind it
        // ("recv_rtp_src_<session>_<ssrc>_<pt>").
        QString kind;
        guint mline = G_MAXUINT;
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            GstWebRTCKind transceiverKind = GST_WEBRTC_KIND_UNKNOWN;
            g_object_get(transceiver, "mlineindex", &mline, "kind", &transceiverKind, nullptr);
            kind = transceiverKind == GST_WEBRTC_KIND_VIDEO   ? QStringLiteral("video")
                   : transceiverKind == GST_WEBRTC_KIND_AUDIO ? QStringLiteral("audio")
                                                              : QString();
            gst_object_unref(transceiver);
        }
        guint ssrc = 0;
        if (GST_IS_GHOST_PAD(pad)) {
            if (GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad))) {
                const QStringList parts = QString::fromUtf8(GST_PAD_NAME(target)).split(QLatin1Char('_'));
                if (parts.size() == 6 && parts[0] == QLatin1String("recv"))
                    ssrc = parts[4].toUInt();
                gst_object_unref(target);
            }
        }
        const QStringList streams = mline < relay->streamsByMline.size() ? relay->streamsByMline[mline] : QStringList();

        auto *bin = GST_BIN(gst_element_get_parent(webrtc));
        if (!bin)
            return;
        relay->lastPacketMs = monotonicMs();
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad *, GstPadProbeInfo *, gpointer data) {
                (*static_cast<RelayRef *>(data))->lastPacketMs = monotonicMs();
                return GST_PAD_PROBE_OK;
            },
            new RelayRef(relay), [](gpointer data) { delete static_cast<RelayRef *>(data); });
        if (kind == QLatin1String("video") && !streams.isEmpty())
            linkDecoder(bin, pad, new DecodeContext{relay, streams.first()});
        else if (kind == QLatin1String("audio"))
            linkAudio(bin, pad, relay);
        else
            linkTo(bin, pad, {discardingSink()});
        gst_object_unref(bin);

        post(relay, [kind, streams, ssrc, mline](Private &d) { d.trackArrived(kind, streams, ssrc, mline); });
    }

    static void linkTo(GstBin *bin, GstPad *pad, std::initializer_list<GstElement *> chain)
    {
        if (!addChain(bin, chain))
            return;
        GstPad *sink = gst_element_get_static_pad(*chain.begin(), "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    static void linkDecoder(GstBin *bin, GstPad *pad, DecodeContext *context)
    {
        GstElement *backlog = makeElement("queue");
        if (backlog) {
            gst_util_set_object_arg(G_OBJECT(backlog), "leaky", "downstream");
            g_object_set(backlog, "max-size-buffers", kDecoderBacklogPackets, "max-size-bytes", 0u, "max-size-time",
                         kDecoderBacklogNs, nullptr);
        }
        GstElement *decoder = makeElement("decodebin");
        g_signal_connect_data(
            decoder, "pad-added", G_CALLBACK(onDecodedPad), context,
            [](gpointer data, GClosure *) { delete static_cast<DecodeContext *>(data); }, GConnectFlags(0));
        g_signal_connect(decoder, "deep-element-added", G_CALLBACK(onDecoderPart), nullptr);
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          askAgainForKeyframe, new std::shared_ptr<PictureWatch>(context->watch),
                          [](gpointer data) { delete static_cast<std::shared_ptr<PictureWatch> *>(data); });
        linkTo(bin, pad, {backlog, decoder});
    }

    // On each video packet: packets without pictures for a while mean the
    // decoder waits for a keyframe; ask the sender for one (again). Packets
    // without media (the padding a sender probes the link with while the
    // screen stands still) say nothing of pictures.
    static GstPadProbeReturn askAgainForKeyframe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        PictureWatch &watch = **static_cast<std::shared_ptr<PictureWatch> *>(data);
        const qint64 now = monotonicMs();
        if (now - watch.lastPictureMs.load() < kPictureWaitMs || now - watch.lastAskedMs.load() < kPictureWaitMs)
            return GST_PAD_PROBE_OK;
        bool media = false;
        auto carriesMedia = [&media](GstBuffer *buffer) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!media && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
                media = gst_rtp_buffer_get_payload_len(&rtp) > 0;
                gst_rtp_buffer_unmap(&rtp);
            }
        };
        if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && GST_IS_BUFFER(buffer))
            carriesMedia(buffer);
        else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list && GST_IS_BUFFER_LIST(list))
            for (guint i = 0; i < gst_buffer_list_length(list) && !media; ++i)
                carriesMedia(gst_buffer_list_get(list, i));
        if (!media)
            return GST_PAD_PROBE_OK;
        watch.lastAskedMs = now;
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE,
                                                                           ++watch.asked));
        return GST_PAD_PROBE_OK;
    }

    // A gap in the packets (dropped above, or lost on the way) leaves the
    // pictures after it broken until the next keyframe, which a sender may
    // send only every few seconds: the depayloader drops them and asks the
    // sender for a keyframe at once, so a gap costs a round trip, not a
    // smeared screen until then. (The decoders' own sync-point requests,
    // which drop their input until the keyframe comes, froze Chromium's
    // H.264 for seconds: not used.)
    static void onDecoderPart(GstBin *, GstBin *, GstElement *element, gpointer)
    {
        GObjectClass *type = G_OBJECT_GET_CLASS(element);
        for (const char *property : {"request-keyframe", "wait-for-keyframe"}) {
            if (g_object_class_find_property(type, property))
                g_object_set(element, property, TRUE, nullptr);
        }
    }

    // The sender's sound on the default output. autoaudiosink falls back to a
    // silent sink when there is no output (a box without sound, a test).
    static void linkAudio(GstBin *bin, GstPad *pad, const RelayRef &relay)
    {
        const QByteArray name = kAudioPrefix + QByteArray::number(++relay->audioBranches);
        GstElement *decoder = gst_element_factory_make("decodebin", (name + "-decoder").constData());
        if (!decoder) {
            linkTo(bin, pad, {discardingSink()});
            return;
        }
        g_signal_connect(decoder, "pad-added", G_CALLBACK(onDecodedAudioPad), nullptr);
        linkTo(bin, pad, {gst_element_factory_make("queue", (name + "-queue").constData()), decoder});
    }

    static void onDecodedAudioPad(GstElement *decoder, GstPad *pad, gpointer)
    {
        auto *bin = GST_BIN(gst_element_get_parent(decoder));
        if (!bin)
            return;
        const QByteArray name = QByteArray(GST_ELEMENT_NAME(decoder)).replace("-decoder", "");
        GstElement *convert = gst_element_factory_make("audioconvert", (name + "-convert").constData());
        GstElement *resample = gst_element_factory_make("audioresample", (name + "-resample").constData());
        GstElement *sink = gst_element_factory_make("autoaudiosink", (name + "-sink").constData());
        if (convert && resample && sink) {
            linkTo(bin, pad, {convert, resample, sink});
        } else {
            for (GstElement *element : {convert, resample, sink}) {
                if (element)
                    gst_object_unref(gst_object_ref_sink(element));
            }
            linkTo(bin, pad, {discardingSink()});
        }
        gst_object_unref(bin);
    }

    static void onDecodedPad(GstElement *decoder, GstPad *pad, gpointer data)
    {
        const auto *context = static_cast<DecodeContext *>(data);
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        const bool video = s && gst_structure_has_name(s, "video/x-raw");
        gst_caps_unref(caps);

        auto *bin = GST_BIN(gst_element_get_parent(decoder));
        if (!bin)
            return;
        if (!video) {
            linkTo(bin, pad, {discardingSink()});
            gst_object_unref(bin);
            return;
        }
        GstElement *filter = makeElement("capsfilter");
        GstCaps *rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, kFrameFormat, nullptr);
        g_object_set(filter, "caps", rgb, nullptr);
        gst_caps_unref(rgb);

        GstElement *sink = makeElement("appsink");
        g_object_set(sink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new DecodeContext(*context),
                                   [](gpointer p) { delete static_cast<DecodeContext *>(p); });
        linkTo(bin, pad, {makeElement("videoconvert"), filter, sink});
        gst_object_unref(bin);
    }

    static GstFlowReturn onSample(GstAppSink *sink, gpointer data)
    {
        const auto *context = static_cast<DecodeContext *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        context->watch->lastPictureMs = monotonicMs();
        const RelayRef &relay = context->relay;
        if (relay->framesInFlight.load() >= kFramesInFlight) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        QImage frame = wrapSample(sample);
        if (frame.isNull())
            return GST_FLOW_OK;
        ++relay->framesInFlight;
        postToLoop([relay, stream = context->stream, frame = std::move(frame)] {
            --relay->framesInFlight;
            if (std::shared_ptr<PeerConnection> connection = relay->owner.lock())
                connection->d->frameArrived(stream, frame);
        });
        return GST_FLOW_OK;
    }

    static void onConnectionStateNotify(GstElement *, GParamSpec *, gpointer data)
    {
        post(relayOf(data), [](Private &d) { d.readConnectionState(); });
    }

    static void onGatheringStateNotify(GstElement *, GParamSpec *, gpointer data)
    {
        post(relayOf(data), [](Private &d) { d.readGatheringState(); });
    }

    static void onTransportStateNotify(GObject *, GParamSpec *, gpointer data)
    {
        post(relayOf(data), [](Private &d) { d.readTransportStates(); });
    }

    // webrtcbin 1.22 leaves its connection state alone when the other side
    // says goodbye or falls silent; the RTP session notices both.
    static void onByeSsrc(GstElement *, guint, guint ssrc, gpointer data)
    {
        post(relayOf(data), [ssrc](Private &d) { d.ssrcEnded(ssrc, ConnectionState::Closed); });
    }

    static void onSsrcTimeout(GstElement *, guint, guint ssrc, gpointer data)
    {
        post(relayOf(data), [ssrc](Private &d) { d.ssrcEnded(ssrc, ConnectionState::Disconnected); });
    }

    static void onSsrcActive(GstElement *, guint, guint ssrc, gpointer data)
    {
        post(relayOf(data), [ssrc](Private &d) {
            if (d.mediaSsrcs.count(ssrc))
                d.heard();
        });
    }

    // A sync handler that answers DROP owns the message and must let it go:
    // a message kept holds its source, and through it the whole pipeline of
    // a session that has ended.
    static GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer data)
    {
        lookAt(bus, message, data);
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
    static void lookAt(GstBus *, GstMessage *message, gpointer data)
    {
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
            return;
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString text = fromUtf8(error ? error->message : "");
        g_clear_error(&error);
        for (GstObject *object = GST_MESSAGE_SRC(message); object; object = GST_OBJECT_PARENT(object)) {
            if (g_str_has_prefix(GST_OBJECT_NAME(object), kAudioPrefix)) {
                qCWarning(lcMirror) << "the sound failed:" << text;
                return;
            }
        }
        qCWarning(lcMirror) << "the connection failed:" << text;
        post(relayOf(data), [](Private &d) { d.setState(ConnectionState::Failed); });
    }

    // -- on the loop --

    void build()
    {
        relay->owner = q->weak_from_this();
        pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
        webrtc = makeElement("webrtcbin");
        if (!webrtc)
            throw AppError::platform(QStringLiteral("GStreamer element webrtcbin is missing"));
        // No STUN or TURN server: only what the local network reaches.
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline), webrtc);

        // Messages are looked at where they are posted and never kept: an
        // error (a decoder that gives up, a stream nobody can decode) fails
        // the connection, so the screen does not stay black while packets
        // keep coming. The sound's branch may fail alone.
        GstBus *bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, onBusMessage, new RelayRef(relay),
                                 [](gpointer data) { delete static_cast<RelayRef *>(data); });
        gst_object_unref(bus);

        connectSignal(webrtc, "pad-added", onPadAdded, relay);
        connectSignal(webrtc, "notify::connection-state", onConnectionStateNotify, relay);
        connectSignal(webrtc, "notify::ice-gathering-state", onGatheringStateNotify, relay);
        if (GstElement *rtpbin = childByFactory(webrtc, "rtpbin")) {
            connectSignal(rtpbin, "on-bye-ssrc", onByeSsrc, relay);
            connectSignal(rtpbin, "on-timeout", onSsrcTimeout, relay);
            connectSignal(rtpbin, "on-ssrc-active", onSsrcActive, relay);
            gst_object_unref(rtpbin);
        }
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw AppError::platform(QStringLiteral("the WebRTC pipeline could not start"));
    }

    void requireOpen() const
    {
        if (closing)
            throw AppError::state(QStringLiteral("the peer connection is closed"));
    }

    void watchTransports()
    {
        GArray *transceivers = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
        if (!transceivers)
            return;
        for (guint i = 0; i < transceivers->len; ++i) {
            auto *transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
            GstWebRTCRTPReceiver *receiver = nullptr;
            g_object_get(transceiver, "receiver", &receiver, nullptr);
            if (!receiver)
                continue;
            GObject *transport = nullptr;
            g_object_get(receiver, "transport", &transport, nullptr);
            gst_object_unref(receiver);
            if (!transport)
                continue;
            if (std::find(transports.begin(), transports.end(), transport) != transports.end()) {
                g_object_unref(transport);
                continue;
            }
            transports.push_back(transport);
            connectSignal(transport, "notify::state", onTransportStateNotify, relay);
        }
        g_array_unref(transceivers);
    }

    void releaseTransports()
    {
        for (GObject *transport : std::exchange(transports, {}))
            g_object_unref(transport);
    }

    void trackArrived(const QString &kind, const QStringList &streams, guint ssrc, guint mline)
    {
        if (closing)
            return;
        if (ssrc)
            mediaSsrcs.insert(ssrc);
        heard();
        if (!silenceCheck.isActive())
            silenceCheck.start();
        // A track is reported once, however often its pad is made again.
        if (!reportedMlines.insert(mline).second)
            return;
        if (auto handler = q->onTrack)
            handler(RemoteTrack{kind, streams});
    }

    void frameArrived(const QString &stream, const QImage &frame)
    {
        if (closing)
            return;
        heard();
        if (auto handler = q->onFrame)
            handler(stream, frame);
    }

    void readConnectionState()
    {
        if (closing)
            return;
        GstWebRTCPeerConnectionState value = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &value, nullptr);
        setState(fromGst(value));
    }

    void readGatheringState()
    {
        if (closing)
            return;
        GstWebRTCICEGatheringState value = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &value, nullptr);
        const IceGatheringState next = fromGst(value);
        if (next == gathering)
            return;
        gathering = next;
        if (auto handler = q->onIceGatheringStateChange)
            handler(next);
    }

    void readTransportStates()
    {
        for (GObject *transport : transports) {
            if (closing)
                return;
            GstWebRTCDTLSTransportState value = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
            g_object_get(transport, "state", &value, nullptr);
            if (value == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED)
                setState(ConnectionState::Closed);
            else if (value == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
                setState(ConnectionState::Failed);
        }
    }

    void ssrcEnded(guint ssrc, ConnectionState next)
    {
        if (mediaSsrcs.count(ssrc))
            setState(next);
    }

    void heard()
    {
        lastHeard.start();
        if (silent) {
            silent = false;
            setState(ConnectionState::Connected);
        }
    }

    void checkSilence()
    {
        if (closing)
            return;
        const qint64 sincePacket = monotonicMs() - relay->lastPacketMs.load();
        if (silent) {
            // Packets again after a silence: the sender is back.
            if (sincePacket < kSilenceLimitMs)
                heard();
            return;
        }
        if (lastHeard.elapsed() < kSilenceLimitMs || sincePacket < kSilenceLimitMs)
            return;
        silent = true;
        setState(ConnectionState::Disconnected);
    }

    void setState(ConnectionState next)
    {
        // Closed is final; close() itself reports nothing.
        if (closing || state == ConnectionState::Closed || next == state)
            return;
        state = next;
        if (auto handler = q->onConnectionStateChange)
            handler(next);
    }
};

// ---- PeerConnection ---------------------------------------------------------------------

PeerConnection::PeerConnection() : d(std::make_unique<Private>(this)) {}

std::shared_ptr<PeerConnection> PeerConnection::create()
{
    std::shared_ptr<PeerConnection> connection(new PeerConnection);
    connection->d->build();
    return connection;
}

PeerConnection::~PeerConnection()
{
    // Nothing can be waiting on a pending promise here: every wait holds the
    // connection alive.
    for (GstPromise *promise : std::exchange(d->pending, {}))
        gst_promise_unref(promise);
    d->releaseTransports();
    if (GstElement *pipeline = std::exchange(d->pipeline, nullptr)) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
}

quint64 PeerConnection::serial() const { return d->serial; }

QCoro::Task<> PeerConnection::setRemoteDescription(SessionDescription description)
{
    d->requireOpen();
    GstWebRTCSessionDescription *remote = toGst(description);
    if (remote->type != GST_WEBRTC_SDP_TYPE_ROLLBACK)
        d->relay->streamsByMline = streamsByMline(remote->sdp);
    GstElement *webrtc = d->webrtc;
    PromiseAwaiter applied(d->pending, [webrtc, remote](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "set-remote-description", remote, promise);
        gst_webrtc_session_description_free(remote);
    });
    co_await awaitReply(std::move(applied));
}

QCoro::Task<SessionDescription> PeerConnection::createAnswer()
{
    d->requireOpen();
    GstElement *webrtc = d->webrtc;
    PromiseAwaiter created(d->pending, [webrtc](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    });
    const StructurePtr reply = co_await awaitReply(std::move(created));
    GstWebRTCSessionDescription *answer = nullptr;
    if (reply)
        gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer)
        throw AppError::platform(QStringLiteral("the WebRTC stack made no answer"));
    SessionDescription result = fromGst(answer);
    gst_webrtc_session_description_free(answer);
    co_return result;
}

QCoro::Task<> PeerConnection::setLocalDescription(SessionDescription description)
{
    d->requireOpen();
    GstWebRTCSessionDescription *local = toGst(description);
    GstElement *webrtc = d->webrtc;
    PromiseAwaiter applied(d->pending, [webrtc, local](GstPromise *promise) {
        g_signal_emit_by_name(webrtc, "set-local-description", local, promise);
        gst_webrtc_session_description_free(local);
    });
    co_await awaitReply(std::move(applied));
    d->requireOpen();
    d->watchTransports();
}

std::optional<SessionDescription> PeerConnection::localDescription() const
{
    if (d->closing)
        return std::nullopt;
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(d->webrtc, "local-description", &local, nullptr);
    if (!local)
        return std::nullopt;
    SessionDescription result = fromGst(local);
    gst_webrtc_session_description_free(local);
    return result;
}

IceGatheringState PeerConnection::iceGatheringState() const { return d->gathering; }

ConnectionState PeerConnection::connectionState() const { return d->state; }

bool PeerConnection::isClosing() const { return d->closing; }

QCoro::Task<> PeerConnection::close()
{
    const std::shared_ptr<PeerConnection> self = shared_from_this();
    if (d->closed)
        co_return;
    if (d->closing) {
        co_await qCoro(this, &PeerConnection::closeFinished);
        co_return;
    }
    d->closing = true;
    d->silenceCheck.stop();
    GstElement *pipeline = std::exchange(d->pipeline, nullptr);
    d->webrtc = nullptr;
    d->releaseTransports();
    PromiseAwaiter::interruptAll(d->pending);
    Q_EMIT closing();
    // Stopping joins GStreamer's threads, which can take a while; the loop
    // goes on meanwhile.
    OffLoop stopped([pipeline] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    });
    co_await std::move(stopped);
    d->closed = true;
    Q_EMIT closeFinished();
}

} // namespace mirror
