#pragma once

#include "domain/models.h"
#include "receiver/mirror/mirror_pipeline.h"
#include "receiver/mirror/video_renderer.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// Answers WebRTC offers (receive only, no ICE servers) and shows the first
// remote video stream through `renderer`.
class MirrorReceiverService : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kIceGatheringLimit{5};

    explicit MirrorReceiverService(QObject *parent = nullptr);
    ~MirrorReceiverService() override;

    QCoro::Task<> initialize();
    // Loads GStreamer and the plug-ins the receiver uses and finds the video
    // decoders, once; callers that come while it runs wait for that run.
    // Kept out of start-up and pairing: an idle television stays tens of
    // megabytes smaller; the first offer pays for the loading instead.
    QCoro::Task<> preparePlatform();
    // {"sdp", "type"} in, the complete answer {"sdp", "type"} out.
    QCoro::Task<Json> acceptOffer(Json offer);
    QCoro::Task<> stop();

    // Once the platform is prepared: why offers are refused on this
    // television (GStreamer, WebRTC or every video decoder missing); empty
    // when mirroring works. The receiver's other duties go on either way.
    const QString &unavailable() const { return m_unavailable; }
    // The video codecs answers may name (once the platform is prepared).
    const mirror::Decoders &decoders() const { return m_decoders; }
    bool mirroring() const { return m_mirroring; }
    VideoRenderer *renderer() const { return m_renderer; }

    std::function<void(bool)> onMirroringChanged;

Q_SIGNALS:
    void platformPrepared();

private:
    void _handleTrack(const mirror::PeerConnection *connection, const QStringList &streams);
    void _handleConnectionState(const mirror::PeerConnection *connection, mirror::ConnectionState state);
    void _setMirroring(bool mirroring);
    QCoro::Task<> _waitForIceGathering(std::shared_ptr<mirror::PeerConnection> connection);

    std::shared_ptr<mirror::PeerConnection> m_peerConnection;
    VideoRenderer *m_renderer;
    bool m_initialized = false;
    bool m_platformPrepared = false;
    bool m_preparingPlatform = false;
    QString m_unavailable;
    mirror::Decoders m_decoders;
    bool m_mirroring = false;
};
