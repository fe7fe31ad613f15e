/*
 * Translates between the peer connection's own types and GStreamer's, finds and starts elements,
 * and checks what the platform can decode. preparePlatform() has to come first because it
 * initialises GStreamer; it works off the loop and puts what is missing into its result instead of
 * throwing. A remote offer then passes through toGst() and streamsByMline(), the replies of
 * webrtcbin are awaited through awaitReply(), and the answer returns as text through fromGst().
 * The helpers keep no state between calls, and a pointer they return is the caller's to release or
 * to hand to a bin.
 */
#include "receiver/mirror/mirror_gst.h"

#include "domain/app_error.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QHash>

#include <algorithm>
#include <optional>

namespace mirror {

namespace {

// What every connection needs: ICE, DTLS/SRTP, the RTP session, decoding and
// handing pictures over. Without one of them there is no mirroring.
constexpr const char *kCoreElements[] = {
    "webrtcbin", "nicesrc",    "nicesink",     "dtlssrtpdec", "dtlssrtpenc", "rtpbin",
    "decodebin", "queue",      "videoconvert", "capsfilter",  "appsink",     "fakesink",
};

// Loads a feature's plugin now; false when it is not there.
bool load(const char *name)
{
    // Finding a factory only consults the registry; loading the feature is what brings its plugin
    // into the process. Both calls return a reference of their own, and the plugin stays loaded
    // after these are dropped.
    GstElementFactory *factory = gst_element_factory_find(name);
    GstPluginFeature *loaded = factory ? gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (factory)
        gst_object_unref(factory);
    if (loaded)
        gst_object_unref(loaded);
    return loaded != nullptr;
}

// A codec is decodable when its depayloader (and parser) are there and some
// video decoder decodebin would pick takes the depayloader's stream as it
// comes: the whole of `streams` (one of them is enough), not merely a variant
// of it (VP8 with alpha is another decoder's stream). The plug-ins of a
// decodable codec are loaded here: plugged in by the first offer instead,
// they made its first packets wait (near half a second on a busy machine).
bool decoderFor(std::initializer_list<const char *> streams, std::initializer_list<const char *> needed)
{
    // Only the registry is asked here, so a codec that lacks one of its elements returns before
    // any plugin is loaded for it.
    for (const char *name : needed) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (!factory)
            return false;
        gst_object_unref(factory);
    }
    GList *decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
    // Best rank first, as decodebin tries them.
    decoders = g_list_sort(decoders, gst_plugin_feature_rank_compare_func);
    // Borrowed from `decoders`, which holds the reference: it may be used only until the list is
    // freed below.
    GstPluginFeature *found = nullptr;
    for (const char *stream : streams) {
        GstCaps *caps = gst_caps_from_string(stream);
        // The first match ends the search. If H.264 is matched as avc, the byte-stream caps are
        // still made and released, but no decoder is tried against them.
        for (GList *item = decoders; item && !found; item = item->next) {
            if (gst_element_factory_can_sink_all_caps(GST_ELEMENT_FACTORY(item->data), caps))
                found = GST_PLUGIN_FEATURE(item->data);
        }
        gst_caps_unref(caps);
    }
    if (found) {
        for (const char *name : needed)
            load(name);
        if (GstPluginFeature *loaded = gst_plugin_feature_load(found))
            gst_object_unref(loaded);
    }
    gst_plugin_feature_list_free(decoders);
    return found != nullptr;
}

} // namespace

// A null pointer reads as an empty text, so optional C strings can be passed without a check.
QString fromUtf8(const char *text) { return QString::fromUtf8(text ? text : ""); }

// The ids of the media streams each m-line's track belongs to, in m-line
// order: from "a=msid:<stream> <track>", else from the older
// "a=ssrc:<n> msid:<stream> <track>". The stream "-" means none.
std::vector<QStringList> streamsByMline(const GstSDPMessage *sdp)
{
    // Gets exactly one entry for each m-line, an empty list where no stream is named, because
    // onPadAdded() indexes it by m-line number. If only the second of three m-lines names s1, the
    // result is [], [s1], [].
    std::vector<QStringList> result;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
        QStringList streams;
        auto take = [&streams](const QString &msid) {
            // The first word is the stream: "s1 t1" gives s1. A stream named again, as by several
            // tracks or SSRCs, is kept once.
            const QString stream = msid.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
            if (!stream.isEmpty() && stream != QLatin1String("-") && !streams.contains(stream))
                streams.append(stream);
        };
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
            if (qstrcmp(attribute->key, "msid") == 0)
                take(fromUtf8(attribute->value));
        }
        // Also reached when the msid attributes named only "-", since that adds no stream.
        if (streams.isEmpty()) {
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
                if (qstrcmp(attribute->key, "ssrc") != 0)
                    continue;
                const QString value = fromUtf8(attribute->value);
                // Other ssrc attributes, such as cname, have no such part and are passed over. In
                // "1234 msid:s1 t1" the match is at 4, so the text from 10 on, "s1 t1", is taken.
                const qsizetype at = value.indexOf(QLatin1String(" msid:"));
                if (at >= 0)
                    take(value.mid(at + 6));
            }
        }
        result.push_back(streams);
    }
    return result;
}

namespace {

// The match is exact and case-sensitive: "offer" is known, "Offer" gives nullopt.
std::optional<GstWebRTCSDPType> sdpType(const QString &text)
{
    static const std::pair<const char *, GstWebRTCSDPType> types[] = {
        {"offer", GST_WEBRTC_SDP_TYPE_OFFER},
        {"pranswer", GST_WEBRTC_SDP_TYPE_PRANSWER},
        {"answer", GST_WEBRTC_SDP_TYPE_ANSWER},
        {"rollback", GST_WEBRTC_SDP_TYPE_ROLLBACK},
    };
    for (const auto &[name, type] : types) {
        if (text == QLatin1String(name))
            return type;
    }
    return std::nullopt;
}

} // namespace

GstWebRTCSessionDescription *toGst(const SessionDescription &description)
{
    // Checked before the SDP message is allocated, so this throw has nothing to release.
    const std::optional<GstWebRTCSDPType> type = sdpType(description.type);
    if (!type)
        throw AppError::format(QStringLiteral("\"%1\" is not a session description type").arg(description.type));
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.toUtf8();
    // A successful parse is not enough: a text without a version or without a session id in its
    // origin is refused too.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), sdp)
            != GST_SDP_OK
        || !gst_sdp_message_get_version(sdp) || !gst_sdp_message_get_origin(sdp)->sess_id) {
        gst_sdp_message_free(sdp);
        throw AppError::format(QStringLiteral("the session description is not SDP"));
    }
    // The description takes over `sdp`, so freeing the description frees both.
    return gst_webrtc_session_description_new(*type, sdp);
}

SessionDescription fromGst(const GstWebRTCSessionDescription *description)
{
    // This text is allocated for the caller and must be freed; the name of the type is a constant
    // string and must not be.
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription result{fromUtf8(gst_webrtc_sdp_type_to_string(description->type)), fromUtf8(text)};
    g_free(text);
    return result;
}

// Looks at the direct children only and returns the first match with a reference the caller must
// drop, or null when there is none.
GstElement *childByFactory(GstElement *bin, const char *factory)
{
    GstElement *found = nullptr;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *f = gst_element_get_factory(element);
        // The value gives up its own reference at the reset below, so the element found needs one
        // more to outlive it.
        if (f && qstrcmp(GST_OBJECT_NAME(f), factory) == 0)
            found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

bool addChain(GstBin *bin, std::initializer_list<GstElement *> chain)
{
    // The whole chain is checked before the bin is touched, so a missing element never leaves half
    // a chain inside it.
    for (GstElement *element : chain) {
        if (!element)
            return false;
    }
    GstElement *previous = nullptr;
    for (GstElement *element : chain) {
        // Added before it is linked, since elements are linked inside a common parent. The bin
        // takes over the floating reference.
        gst_bin_add(bin, element);
        if (previous && !gst_element_link(previous, element))
            return false;
        previous = element;
    }
    // Started from the sink backwards, so that each element finds its downstream neighbour ready
    // when it begins to push.
    for (auto it = std::rbegin(chain); it != std::rend(chain); ++it)
        gst_element_sync_state_with_parent(*it);
    return true;
}

GstElement *discardingSink()
{
    GstElement *sink = makeElement("fakesink");
    // Without sync it does not wait for a buffer's time on the clock; without async its state
    // change does not wait for a first buffer, which might never come.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    return sink;
}

ConnectionState fromGst(GstWebRTCPeerConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return ConnectionState::Closed;
    }
    // A value outside the cases above is read as New.
    return ConnectionState::New;
}

IceGatheringState fromGst(GstWebRTCICEGatheringState state)
{
    switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
        return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
        return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
        return IceGatheringState::Complete;
    }
    return IceGatheringState::New;
}

QCoro::Task<PlatformSupport> preparePlatform()
{
    // Shared with the work below, so the result exists as long as either the coroutine or that
    // work needs it.
    auto support = std::make_shared<PlatformSupport>();
    OffLoop prepared([support] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            support->problem = fromUtf8(error ? error->message : "GStreamer could not be initialised");
            g_clear_error(&error);
            return;
        }
        // Loading the plugins now spares the first offer their loading.
        for (const char *name : kCoreElements) {
            // The first missing element ends the preparation and is the one named; the decoders
            // are then not looked for.
            if (!load(name)) {
                support->problem = QStringLiteral("the GStreamer element %1 is missing").arg(QLatin1String(name));
                return;
            }
        }
        support->decoders.vp8 = decoderFor({"video/x-vp8"}, {"rtpvp8depay"});
        // Either packing will do, as h264parse can convert between them. VP8 needs no parser, only
        // its depayloader.
        support->decoders.h264 = decoderFor({"video/x-h264, stream-format=(string)avc, alignment=(string)au",
                                             "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"},
                                            {"rtph264depay", "h264parse"});
        // One of the two codecs is enough to go on.
        if (!support->decoders.vp8 && !support->decoders.h264) {
            support->problem = QStringLiteral("no VP8 or H.264 video decoder is installed");
            return;
        }
        // Every DTLS element of the process shares one generated certificate,
        // made when the first of them is created.
        if (GstElement *dtls = makeElement("dtlsdec"))
            gst_object_unref(gst_object_ref_sink(dtls));
    });
    co_await std::move(prepared);
    co_return *support;
}

// The awaiter is taken by value, so it lives in this coroutine for the whole wait.
QCoro::Task<StructurePtr> awaitReply(PromiseAwaiter awaiter)
{
    try {
        co_return co_await std::move(awaiter);
    } catch (const gstreamer::PromiseFailure &failure) {
        // close() interrupts the waits still pending; they end with the same error that
        // requireOpen() throws for a call made after closing began. Other failures keep the
        // message of the WebRTC stack.
        if (failure.interrupted)
            throw AppError::state(QStringLiteral("the peer connection is closed"));
        throw AppError::platform(failure.message);
    }
}

} // namespace mirror
