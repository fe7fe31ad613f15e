// The mirroring receiver against a real WebRTC sender: GStreamer's own
// webrtcbin sending a test picture (VP8 or H.264, with or without audio),
// answered by the service in the same process. Everything runs in a private
// network namespace with one veth address, so ICE has a real interface and no
// packet leaves the test.
// Over 600 lines: every case needs the namespace and a live sender, which
// this one binary sets up once.

#include "domain/app_error.h"
#include "receiver/mirror/mirror_service.h"
#include "support/network_namespace.h"
#include "support/task_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

QString g_isolationProblem;

// Moves the process into a network namespace of its own before any thread
// exists, with a veth address that ICE can gather.
QString enterPrivateNetwork()
{
    if (geteuid() != 0)
        return QStringLiteral("needs root for a private network namespace");
    testing::NetworkOptions options;
    options.userNamespaceToo = false;
    options.veth = testing::Veth{"pmt0", "pmt1", "10.61.0.1/24"};
    return testing::enterOwnNetwork(options);
}

// Tasks run to their end on a nested loop; their failures are passed on.
template <typename T>
T run(QCoro::Task<T> task)
{
    return testing::wait(std::move(task));
}

using testing::failureOf;

enum class Codec { Vp8, H264 };

// A WebRTC sender written with GStreamer's webrtcbin: a solid test picture
// at 320×240, 30 frames a second, as one media stream.
class Sender {
public:
    Sender(Codec codec, QRgb colour, bool withAudio = false)
    {
        const QString video = codec == Codec::Vp8
                                  ? QStringLiteral("vp8enc name=encoder deadline=1 ! rtpvp8pay name=pay pt=96"
                                                   " ! application/x-rtp,media=video,encoding-name=VP8,payload=96")
                                  : QStringLiteral("openh264enc name=encoder ! h264parse ! rtph264pay name=pay pt=102"
                                                   " config-interval=-1"
                                                   " ! application/x-rtp,media=video,encoding-name=H264,payload=102");
        QString description = QStringLiteral("webrtcbin name=send bundle-policy=max-bundle"
                                             " videotestsrc is-live=true pattern=solid-color foreground-color=%1"
                                             " ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! queue"
                                             " ! %2 ! send.")
                                  .arg(colour)
                                  .arg(video);
        if (withAudio)
            description += QStringLiteral(" audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc"
                                          " ! rtpopuspay pt=111"
                                          " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! send.");
        GError *error = nullptr;
        m_pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        if (error) {
            qWarning("sender pipeline: %s", error->message);
            g_clear_error(&error);
        }
        m_webrtc = gst_bin_get_by_name(GST_BIN(m_pipeline), "send");
        watchPackets();
        g_signal_connect(m_webrtc, "on-negotiation-needed", G_CALLBACK(+[](GstElement *, gpointer ready) {
                             static_cast<std::atomic_bool *>(ready)->store(true);
                         }),
                         &m_ready);
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~Sender()
    {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_webrtc);
        gst_object_unref(m_pipeline);
    }

    // The complete offer, candidates included (no trickle), as the route
    // receives it.
    Json offer()
    {
        // Only once media caps have arrived does the offer name the SSRC and
        // the stream it belongs to.
        if (!QTest::qWaitFor([this] { return m_ready.load(); }, 10000))
            qWarning("the sender never became ready to negotiate");
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription *offer = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                          nullptr);
        gst_promise_unref(promise);
        promise = gst_promise_new();
        g_signal_emit_by_name(m_webrtc, "set-local-description", offer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);

        const bool gathered = QTest::qWaitFor(
            [this] {
                GstWebRTCICEGatheringState state;
                g_object_get(m_webrtc, "ice-gathering-state", &state, nullptr);
                return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
            },
            10000);
        if (!gathered)
            qWarning("the sender did not finish gathering");
        GstWebRTCSessionDescription *local = nullptr;
        g_object_get(m_webrtc, "local-description", &local, nullptr);
        gchar *text = gst_sdp_message_as_text(local->sdp);
        Json result{{"sdp", std::string(text)}, {"type", "offer"}};
        g_free(text);
        gst_webrtc_session_description_free(local);
        return result;
    }

    void accept(const Json &answer)
    {
        GstSDPMessage *sdp = nullptr;
        gst_sdp_message_new_from_text(answer.at("sdp").get<std::string>().c_str(), &sdp);
        GstWebRTCSessionDescription *description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(m_webrtc, "set-remote-description", description, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(description);
    }

    bool connected() const
    {
        GstWebRTCPeerConnectionState state;
        g_object_get(m_webrtc, "connection-state", &state, nullptr);
        return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    }

    // Stops dead: no goodbye, the media just stops.
    void vanish() { gst_element_set_state(m_pipeline, GST_STATE_NULL); }

    // The next video packet (or the packets of the next picture, which the
    // payloader may push as one list) is lost on the way.
    void loseAPacket() { m_lose = true; }
    // The keyframes asked of the encoder so far (the television's requests,
    // which webrtcbin turns into events).
    int keyframeRequests() const { return m_keyframeRequests.load(); }

private:
    void watchPackets()
    {
        GstElement *payloader = gst_bin_get_by_name(GST_BIN(m_pipeline), "pay");
        GstPad *out = gst_element_get_static_pad(payloader, "src");
        gst_pad_add_probe(
            out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad *, GstPadProbeInfo *, gpointer self) {
                return static_cast<Sender *>(self)->m_lose.exchange(false) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(out);
        gst_object_unref(payloader);
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(m_pipeline), "encoder");
        GstPad *encoded = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(
            encoded, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad *, GstPadProbeInfo *info, gpointer self) {
                if (gst_event_has_name(GST_PAD_PROBE_INFO_EVENT(info), "GstForceKeyUnit"))
                    ++static_cast<Sender *>(self)->m_keyframeRequests;
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(encoded);
        gst_object_unref(encoder);
    }

    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    std::atomic_bool m_ready{false};
    std::atomic_bool m_lose{false};
    std::atomic<int> m_keyframeRequests{0};
};

QString sdpOf(const Json &description) { return QString::fromStdString(description.at("sdp").get<std::string>()); }

Json withSdp(Json offer, const QString &sdp)
{
    offer["sdp"] = sdp.toStdString();
    return offer;
}

// Close enough after a lossy 4:2:0 round trip; far from a swapped channel.
bool looksLike(QRgb actual, QRgb expected)
{
    return qAbs(qRed(actual) - qRed(expected)) < 24 && qAbs(qGreen(actual) - qGreen(expected)) < 24
           && qAbs(qBlue(actual) - qBlue(expected)) < 24;
}

QRgb centreOf(const VideoRenderer &renderer)
{
    const QImage &frame = renderer.currentFrame();
    return frame.pixel(frame.width() / 2, frame.height() / 2);
}

// Makes every H.264 decoder invisible to autoplugging (rank none), as on a
// television without gst-libav, until the object goes.
class WithoutH264Decoders {
public:
    WithoutH264Decoders()
    {
        GList *decoders = gst_element_factory_list_get_elements(
            GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_NONE);
        GstCaps *h264 = gst_caps_from_string("video/x-h264");
        for (GList *item = decoders; item; item = item->next) {
            auto *feature = GST_PLUGIN_FEATURE(item->data);
            if (!gst_element_factory_can_sink_any_caps(GST_ELEMENT_FACTORY(feature), h264))
                continue;
            m_ranks.emplace_back(GST_PLUGIN_FEATURE(gst_object_ref(feature)), gst_plugin_feature_get_rank(feature));
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
        }
        gst_caps_unref(h264);
        gst_plugin_feature_list_free(decoders);
    }
    ~WithoutH264Decoders()
    {
        for (auto &[feature, rank] : m_ranks) {
            gst_plugin_feature_set_rank(feature, rank);
            gst_object_unref(feature);
        }
    }

private:
    std::vector<std::pair<GstPluginFeature *, guint>> m_ranks;
};

// The offer with `rtpmap` lines for extra formats put before the sender's own.
QString withFormatsFirst(QString sdp, const QStringList &formats, const QStringList &rtpmaps)
{
    const QRegularExpression video(QStringLiteral("(m=video \\d+ \\S+) "));
    sdp.replace(video, QStringLiteral("\\1 ") + formats.join(QLatin1Char(' ')) + QLatin1Char(' '));
    const qsizetype firstRtpmap = sdp.indexOf(QStringLiteral("a=rtpmap:"), sdp.indexOf(QStringLiteral("m=video")));
    sdp.insert(firstRtpmap, rtpmaps.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    return sdp;
}

constexpr QRgb kOrange = 0xffe07020;
constexpr QRgb kTeal = 0xff20a0b0;

} // namespace

class TestMirror : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MirrorReceiverService> m_service;
    QList<bool> m_reports;

    // A receiver that records what it tells its owner.
    void freshService()
    {
        m_service = std::make_unique<MirrorReceiverService>();
        m_reports.clear();
        m_service->onMirroringChanged = [this](bool mirroring) { m_reports << mirroring; };
        run(m_service->initialize());
        run(m_service->preparePlatform());
    }

    bool showing(QRgb colour, quint64 moreFrames = 10)
    {
        const quint64 start = m_service->renderer()->framesShown();
        return QTest::qWaitFor(
            [&] {
                const VideoRenderer &renderer = *m_service->renderer();
                return m_service->mirroring() && renderer.framesShown() >= start + moreFrames
                       && looksLike(centreOf(renderer), colour);
            },
            15000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!g_isolationProblem.isEmpty())
            QSKIP(qPrintable(g_isolationProblem));
        gst_init(nullptr, nullptr);
    }

    void init() { freshService(); }
    void cleanup()
    {
        if (m_service)
            run(m_service->stop());
        m_service.reset();
    }

    void showsTheSendersPicture_data()
    {
        QTest::addColumn<Codec>("codec");
        QTest::addColumn<bool>("withAudio");
        QTest::addColumn<bool>("withIceServers");
        QTest::newRow("VP8") << Codec::Vp8 << false << false;
        QTest::newRow("H.264") << Codec::H264 << false << false;
        QTest::newRow("VP8 and audio in one stream") << Codec::Vp8 << true << false;
        QTest::newRow("H.264, offer with an ICE server list") << Codec::H264 << false << true;
    }

    void showsTheSendersPicture()
    {
        QFETCH(Codec, codec);
        QFETCH(bool, withAudio);
        QFETCH(bool, withIceServers);

        Sender sender(codec, kOrange, withAudio);
        Json offer = sender.offer();
        if (withIceServers)
            offer["iceServers"] = Json::array({Json{{"urls", "stun:10.61.0.9:3478"}}});
        const Json answer = run(m_service->acceptOffer(offer));

        // Exactly the two members, and a complete answer: the television's
        // own candidates are in it, it only receives, and it has no data channel.
        QCOMPARE(answer.size(), 2u);
        QCOMPARE(answer.at("type").get<std::string>(), "answer");
        const QString sdp = sdpOf(answer);
        QVERIFY2(sdp.contains(QStringLiteral("a=candidate:")), qPrintable(sdp));
        QVERIFY2(sdp.contains(QStringLiteral("a=recvonly")), qPrintable(sdp));
        QVERIFY(!sdp.contains(QStringLiteral("a=sendrecv")));
        QVERIFY(!sdp.contains(QStringLiteral("m=application")));
        // Nothing was configured from the offer's server list.
        QVERIFY(!sdp.contains(QStringLiteral("10.61.0.9")));
        // The stop inside acceptOffer reported false before anything showed.
        QCOMPARE(m_reports, QList<bool>{false});

        sender.accept(answer);
        QVERIFY(showing(kOrange));
        QCOMPARE(m_service->renderer()->currentFrame().size(), QSize(320, 240));
        // Told true once for each track of the stream.
        const QList<bool> told = withAudio ? QList<bool>{false, true, true} : QList<bool>{false, true};
        QTRY_COMPARE_WITH_TIMEOUT(m_reports, told, 5000);

        // stop ends it: told false, no picture, and no more frames come in.
        run(m_service->stop());
        QCOMPARE(m_reports.last(), false);
        QVERIFY(!m_service->mirroring());
        QVERIFY(!m_service->renderer()->hasSource());
        QVERIFY(m_service->renderer()->currentFrame().isNull());
        const quint64 shown = m_service->renderer()->framesShown();
        QTest::qWait(300);
        QCOMPARE(m_service->renderer()->framesShown(), shown);
    }

    // The pictures after a lost packet are broken until the next keyframe,
    // which a sender may make only every few seconds: the television asks
    // for one as soon as it sees the gap, and the picture goes on.
    void aLostPacketBringsAKeyframeRequest_data()
    {
        QTest::addColumn<Codec>("codec");
        QTest::newRow("VP8") << Codec::Vp8;
        QTest::newRow("H.264") << Codec::H264;
    }

    void aLostPacketBringsAKeyframeRequest()
    {
        QFETCH(Codec, codec);
        Sender sender(codec, kOrange);
        sender.accept(run(m_service->acceptOffer(sender.offer())));
        QVERIFY(showing(kOrange));
        // Whatever was asked for at the start has been asked by now.
        QTest::qWait(500);
        const int before = sender.keyframeRequests();
        sender.loseAPacket();
        QTRY_VERIFY_WITH_TIMEOUT(sender.keyframeRequests() > before, 3000);
        QVERIFY(showing(kOrange));
    }

    void aNewOfferReplacesTheConnection()
    {
        Sender first(Codec::Vp8, kOrange);
        first.accept(run(m_service->acceptOffer(first.offer())));
        QVERIFY(showing(kOrange));

        Sender second(Codec::H264, kTeal);
        const Json answer = run(m_service->acceptOffer(second.offer()));
        // The screen fell back at once: false, and no picture until the new track.
        QCOMPARE(m_reports.last(), false);
        QVERIFY(!m_service->mirroring());
        QVERIFY(m_service->renderer()->currentFrame().isNull());

        second.accept(answer);
        QVERIFY(showing(kTeal));
        // The first sender's picture never comes back.
        QTest::qWait(300);
        QVERIFY(looksLike(centreOf(*m_service->renderer()), kTeal));
    }

    void overlappingOffersLeaveTheNewestShowing()
    {
        Sender first(Codec::Vp8, kOrange);
        Sender second(Codec::Vp8, kTeal);
        const Json firstOffer = first.offer();
        const Json secondOffer = second.offer();

        std::optional<Json> firstAnswer, secondAnswer;
        bool firstDone = false, secondDone = false;
        auto answerInto = [this](Json offer, std::optional<Json> &answer, bool &done) -> QCoro::Task<> {
            try {
                answer = co_await m_service->acceptOffer(std::move(offer));
            } catch (const AppError &) {
            }
            done = true;
        };
        auto a = answerInto(firstOffer, firstAnswer, firstDone);
        auto b = answerInto(secondOffer, secondAnswer, secondDone);
        QVERIFY(QTest::qWaitFor([&] { return firstDone && secondDone; }, 15000));

        QVERIFY(secondAnswer.has_value());
        if (firstAnswer)
            first.accept(*firstAnswer);
        second.accept(*secondAnswer);
        QVERIFY(showing(kTeal));
        QTest::qWait(300);
        QVERIFY(looksLike(centreOf(*m_service->renderer()), kTeal));
    }

    // Two offers close together: the second must wait for the loading the
    // first started, not find it half done.
    void anOfferWaitsForTheLoadingUnderWay()
    {
        MirrorReceiverService service;
        run(service.initialize());
        QCoro::Task<> first = service.preparePlatform();
        QCoro::Task<> second = service.preparePlatform();
        run(std::move(second));
        QVERIFY(service.unavailable().isEmpty());
        QVERIFY(service.decoders().vp8);
        run(std::move(first));
    }

    void stopWithoutAConnectionStillReportsFalse()
    {
        run(m_service->stop());
        run(m_service->stop());
        QCOMPARE(m_reports, (QList<bool>{false, false}));
        QVERIFY(!m_service->mirroring());
    }

    void refusesOffersWithoutTexts_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        QTest::newRow("sdp is a number") << "sdp=1"
                                         << "FormatException: the offer's \"sdp\" is not a text";
        QTest::newRow("sdp is missing") << "sdp-"
                                        << "FormatException: the offer's \"sdp\" is not a text";
        QTest::newRow("type is null") << "type=null"
                                      << "FormatException: the offer's \"type\" is not a text";
        QTest::newRow("type is unknown") << "type=bogus"
                                         << "FormatException: \"bogus\" is not a session description type";
        QTest::newRow("sdp is not SDP") << "sdp=hello"
                                        << "FormatException: the session description is not SDP";
        QTest::newRow("an answer where an offer belongs") << "type=answer"
                                                          << "";
    }

    void refusesOffersWithoutTexts()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);

        Sender sender(Codec::Vp8, kOrange);
        Json offer = sender.offer();
        if (change == QLatin1String("sdp=1"))
            offer["sdp"] = 1;
        else if (change == QLatin1String("sdp-"))
            offer.erase("sdp");
        else if (change == QLatin1String("type=null"))
            offer["type"] = nullptr;
        else if (change == QLatin1String("type=bogus"))
            offer["type"] = "bogus";
        else if (change == QLatin1String("sdp=hello"))
            offer["sdp"] = "hello";
        else if (change == QLatin1String("type=answer"))
            offer["type"] = "answer";

        const QString text = failureOf([&] { run(m_service->acceptOffer(offer)); });
        if (failure.isEmpty())
            QVERIFY2(!text.isEmpty(), "the WebRTC stack accepted it");
        else
            QCOMPARE(text, failure);
        QVERIFY(!m_service->mirroring());

        // The service answers the next good offer all the same.
        Sender next(Codec::Vp8, kTeal);
        next.accept(run(m_service->acceptOffer(next.offer())));
        QVERIFY(showing(kTeal));
    }

    void aTrackWithoutAStreamShowsNothing_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("replacement");
        // GStreamer names the stream on its a=ssrc lines; browsers use a=msid,
        // with "-" for a track added without a stream.
        QTest::newRow("no msid at all") << R"(a=ssrc:\d+ msid:[^\r\n]*\r\n)"
                                        << "";
        QTest::newRow("msid with the stream -") << R"((a=ssrc:\d+ msid:)\S+)"
                                                << R"(\1-)";
    }

    void aTrackWithoutAStreamShowsNothing()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, replacement);

        Sender sender(Codec::Vp8, kOrange);
        const Json offer = sender.offer();
        const QString sdp = sdpOf(offer).replace(QRegularExpression(pattern), replacement);
        QVERIFY(sdp != sdpOf(offer));
        const Json answer = run(m_service->acceptOffer(withSdp(offer, sdp)));
        sender.accept(answer);

        // Media flows (the sender's connection comes up), yet the screen
        // stays as it is.
        QVERIFY(QTest::qWaitFor([&] { return sender.connected(); }, 10000));
        QTest::qWait(1000);
        QVERIFY(!m_service->mirroring());
        QCOMPARE(m_reports, QList<bool>{false});
        QCOMPARE(m_service->renderer()->framesShown(), 0u);
    }

    // What the answer may name: the decodable codecs, in the offer's order,
    // with the retransmission formats that serve them; others go.
    void keepsOnlyDecodableCodecs_data()
    {
        QTest::addColumn<bool>("h264");
        QTest::addColumn<QString>("formats");
        QTest::addColumn<QString>("kept"); // "" when the offer is refused
        const QString all = QStringLiteral("98 96 99 102 103 45 127");
        QTest::newRow("VP9 first, H.264 decodable") << true << all << "96 99 102 103";
        QTest::newRow("VP9 first, no H.264 decoder") << false << all << "96 99";
        QTest::newRow("only H.264, no H.264 decoder") << false << "102 103"
                                                      << "";
        QTest::newRow("VP9, AV1 and H.265 only") << true << "98 45 127"
                                                 << "";
    }

    void keepsOnlyDecodableCodecs()
    {
        QFETCH(bool, h264);
        QFETCH(QString, formats);
        QFETCH(QString, kept);
        const QString sdp =
            QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF %1\r\na=mid:1\r\na=rtcp-fb:* nack\r\n"
                           "a=rtpmap:98 VP9/90000\r\na=rtcp-fb:98 nack pli\r\na=fmtp:98 profile-id=0\r\n"
                           "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"
                           "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=96\r\n"
                           "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
                           "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
                           "a=rtpmap:45 AV1/90000\r\na=rtpmap:127 H265/90000\r\na=sendonly\r\n")
                .arg(formats);
        const mirror::SessionDescription offer{QStringLiteral("offer"), sdp};
        const mirror::Decoders decoders{true, h264};
        if (kept.isEmpty()) {
            const QString failure = failureOf([&] { mirror::keepDecodableCodecs(offer, decoders); });
            QVERIFY2(failure.startsWith(QStringLiteral("Bad state: the offer has no video format")),
                     qPrintable(failure));
            return;
        }
        const QString result = mirror::keepDecodableCodecs(offer, decoders).sdp;
        QVERIFY2(result.contains(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF %1\r\n").arg(kept)), qPrintable(result));
        // The lines of the formats that went, went with them; the rest stays.
        for (const QString &format : formats.split(QLatin1Char(' '))) {
            const bool stays = kept.split(QLatin1Char(' ')).contains(format);
            QCOMPARE(result.contains(QStringLiteral("a=rtpmap:%1 ").arg(format)), stays);
            QVERIFY(stays || !result.contains(QStringLiteral(":%1 ").arg(format)));
        }
        QVERIFY(result.contains(QStringLiteral("a=rtpmap:111 opus/48000/2\r\n")));
        QVERIFY(result.contains(QStringLiteral("a=rtcp-fb:* nack\r\na=rtpmap:")));
        QVERIFY(result.endsWith(QStringLiteral("a=sendonly\r\n")));
    }

    // A sender that lists a codec the television cannot show first still gets
    // a picture: the answer names only what is decoded.
    void answersOnlyWhatItDecodes()
    {
        Sender sender(Codec::Vp8, kOrange);
        Json offer = sender.offer();
        const QString sdp =
            withFormatsFirst(sdpOf(offer), {QStringLiteral("98"), QStringLiteral("45")},
                             {QStringLiteral("a=rtpmap:98 VP9/90000"), QStringLiteral("a=rtpmap:45 AV1/90000")});
        QVERIFY(sdp.contains(QStringLiteral("a=rtpmap:98 VP9/90000")));
        const Json answer = run(m_service->acceptOffer(withSdp(offer, sdp)));
        QVERIFY2(!sdpOf(answer).contains(QStringLiteral("VP9")) && !sdpOf(answer).contains(QStringLiteral("AV1")),
                 qPrintable(sdpOf(answer)));
        sender.accept(answer);
        QVERIFY(showing(kOrange));

        // Only formats nobody here decodes: refused, with the reason.
        const QString vp9Only = sdpOf(offer).replace(QStringLiteral("VP8/90000"), QStringLiteral("VP9/90000"));
        const QString failure = failureOf([&] { run(m_service->acceptOffer(withSdp(offer, vp9Only))); });
        QVERIFY2(failure.contains(QStringLiteral("no video format this television can decode")), qPrintable(failure));
        QVERIFY(!m_service->mirroring());
    }

    // Without an H.264 decoder (no gst-libav), an H.264 sender is refused and
    // VP8 still works.
    void withoutAnH264Decoder()
    {
        WithoutH264Decoders hidden;
        m_service.reset();
        freshService();
        QVERIFY(m_service->unavailable().isEmpty());
        QVERIFY(m_service->decoders().vp8);
        QVERIFY(!m_service->decoders().h264);

        Sender h264(Codec::H264, kTeal);
        const QString failure = failureOf([&] { run(m_service->acceptOffer(h264.offer())); });
        QVERIFY2(failure.contains(QStringLiteral("can decode (VP8)")), qPrintable(failure));

        Sender vp8(Codec::Vp8, kOrange);
        vp8.accept(run(m_service->acceptOffer(vp8.offer())));
        QVERIFY(showing(kOrange));
    }

    // A decoder that fails while the stream runs (here: it vanished after the
    // offer was answered) fails the connection: the screen goes back instead
    // of staying black while packets arrive.
    void aDecodingFailureEndsTheMirroring()
    {
        Sender sender(Codec::H264, kTeal);
        const Json answer = run(m_service->acceptOffer(sender.offer()));
        WithoutH264Decoders hidden;
        sender.accept(answer);
        QVERIFY(QTest::qWaitFor([&] { return m_reports.size() >= 3; }, 15000));
        QCOMPARE(m_reports, (QList<bool>{false, true, false}));
        QVERIFY(!m_service->mirroring());
        QCOMPARE(m_service->renderer()->framesShown(), 0u);
    }

    // A sender that stops dead (no RTCP BYE, no DTLS close: a phone that
    // lost its network) is noticed by its silence.
    void noticesTheSenderVanishing()
    {
        Sender sender(Codec::Vp8, kOrange);
        sender.accept(run(m_service->acceptOffer(sender.offer())));
        QVERIFY(showing(kOrange));
        const qsizetype reportsBefore = m_reports.size();

        sender.vanish();
        QVERIFY(QTest::qWaitFor([&] { return !m_service->mirroring(); }, 60000));
        QCOMPARE(m_reports.size(), reportsBefore + 1);
        QCOMPARE(m_reports.last(), false);
        // The connection stays until the next offer or stop: the last picture
        // is still the renderer's.
        QVERIFY(m_service->renderer()->hasSource());
    }
};

int main(int argc, char **argv)
{
    // Before any thread: a namespace applies to the threads made after it.
    g_isolationProblem = enterPrivateNetwork();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
    QCoreApplication app(argc, argv);
    TestMirror test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mirror.moc"
