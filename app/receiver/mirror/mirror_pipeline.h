#pragma once

#include "receiver/mirror/sdp_filter.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// A receive-only WebRTC peer connection on GStreamer's webrtcbin, shaped like
// the browser's RTCPeerConnection so the mirroring receiver reads as its
// algorithm. It lives on the Qt loop: GStreamer's threads only link pads and
// post what they saw (tracks, states, decoded pictures) back to the loop.
namespace mirror {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };

// One remote track: "video" or "audio", and the ids of the media streams it
// belongs to (none when the sender added it without a stream).
struct RemoteTrack {
    QString kind;
    QStringList streams;
};

// What mirroring can do here. A problem (GStreamer, WebRTC or every video
// decoder missing) makes mirroring unavailable; the rest of the receiver
// goes on without it.
struct PlatformSupport {
    QString problem;
    Decoders decoders;
};

// Loads GStreamer and the elements a connection needs (not the H.264 decoder,
// whose library is large: the first H.264 stream loads it), finds the video
// decoders, and makes the process's DTLS certificate, which otherwise the
// first answer would wait for. Runs off the loop; safe to call more than once.
QCoro::Task<PlatformSupport> preparePlatform();

class PeerConnection : public QObject, public std::enable_shared_from_this<PeerConnection> {
    Q_OBJECT

public:
    // A new connection with no ICE servers and no media of its own.
    static std::shared_ptr<PeerConnection> create();
    ~PeerConnection() override;

    // Distinguishes this connection's streams from those of earlier ones.
    quint64 serial() const;

    QCoro::Task<> setRemoteDescription(SessionDescription description);
    QCoro::Task<SessionDescription> createAnswer();
    QCoro::Task<> setLocalDescription(SessionDescription description);
    std::optional<SessionDescription> localDescription() const;

    IceGatheringState iceGatheringState() const;
    ConnectionState connectionState() const;

    // Ends the connection; pending operations fail, and no handler runs for
    // it afterwards. A second call waits for the first.
    QCoro::Task<> close();
    // Closing or closed: close() has been called.
    bool isClosing() const;

    // All handlers run on the Qt loop.
    std::function<void(const RemoteTrack &)> onTrack;
    std::function<void(ConnectionState)> onConnectionStateChange;
    std::function<void(IceGatheringState)> onIceGatheringStateChange;
    // A decoded picture of a video track that belongs to `stream`.
    std::function<void(const QString &stream, const QImage &frame)> onFrame;

Q_SIGNALS:
    // close() has begun: anything waiting on this connection should give up.
    void closing();
    void closeFinished();

private:
    PeerConnection();

    struct Private;
    friend struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mirror
