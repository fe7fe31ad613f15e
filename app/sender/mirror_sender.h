#pragma once

#include "services/screen_mirror.h"

#include <QTimer>

#include <atomic>
#include <memory>

typedef struct _GstElement GstElement;

// Mirrors an X11 screen with GStreamer: ximagesrc at 30 pictures a second,
// encoded for low latency (H.264 through x264 with tune=zerolatency when this
// machine has it and the television's answer prefers it, else VP8 with
// deadline=1), sent by a send-only webrtcbin without ICE servers. The offer
// names both codecs, the preferred one first; the answer's first codec is
// the one that is encoded.
class GstScreenMirror final : public ScreenMirror {
    Q_OBJECT

public:
    static constexpr int kFramesPerSecond = 30;
    static constexpr int kBitrateKbps = 4000;
    // A keyframe at least this often: a lost packet spoils the picture for
    // at most this long, since the television asks for no keyframes.
    static constexpr int kKeyframeEveryFrames = 60;
    static constexpr int kGatheringLimitMs = 5000;
    // Pictures must reach the connection this soon after the start.
    static constexpr int kCaptureLimitMs = 10000;

    // `display`: the X display to capture; empty for $DISPLAY.
    explicit GstScreenMirror(QString display = {}, QObject *parent = nullptr);
    ~GstScreenMirror() override;

    QCoro::Task<> start(PostOffer post) override;
    void stop() override;
    Stats stats() const override;

    // The codecs this machine can send, preferred first ("H264", "VP8").
    static QStringList sendableCodecs();

private:
    struct Shared;
    void build(const QStringList &codecs);
    void choose(const QString &codec);
    void endWith(const QString &reason);
    QCoro::Task<bool> waitUntil(std::function<bool()> done, int limitMs);

    QString m_display;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    std::shared_ptr<Shared> m_shared;
    QString m_codec;
    QTimer m_watch;
    bool m_stopped = false;
};

// Makes GstScreenMirror senders for the controller.
ScreenMirrorFactory gstScreenMirrorFactory();
