#pragma once

#include "domain/models.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>

#include <functional>
#include <memory>

// Holds the latest decoded frame of the mirrored stream. Frames are handed
// over on the Qt loop; the screen draws currentFrame() on frameChanged().
class VideoRenderer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool prepared() const { return m_prepared; }
    bool hasSource() const { return m_hasSource; }
    const QImage &currentFrame() const { return m_frame; }
    quint64 framesShown() const { return m_framesShown; }

    void setPrepared(bool prepared) { m_prepared = prepared; }
    void setHasSource(bool hasSource);
    void presentFrame(QImage frame);

Q_SIGNALS:
    void frameChanged();

private:
    bool m_prepared = false;
    bool m_hasSource = false;
    QImage m_frame;
    quint64 m_framesShown = 0;
};

// Answers WebRTC offers (receive only, no ICE servers) and shows the first
// remote video stream through `renderer`.
class MirrorReceiverService : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kIceGatheringLimit{5};

    explicit MirrorReceiverService(QObject *parent = nullptr);
    ~MirrorReceiverService() override;

    QCoro::Task<> initialize();
    // {"sdp", "type"} in, the complete answer {"sdp", "type"} out.
    QCoro::Task<Json> acceptOffer(Json offer);
    QCoro::Task<> stop();

    bool initialized() const { return m_initialized; }
    bool mirroring() const { return m_mirroring; }
    VideoRenderer *renderer() const { return m_renderer; }

    std::function<void(bool)> onMirroringChanged;

private:
    struct Private;
    std::unique_ptr<Private> d;
    VideoRenderer *m_renderer;
    bool m_initialized = false;
    bool m_mirroring = false;
};
