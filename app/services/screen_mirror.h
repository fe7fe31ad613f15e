#pragma once

#include "domain/models.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The companion's side of screen mirroring: captures this computer's screen
// and sends it to the television over WebRTC. The core knows only this
// interface; the GStreamer sender lives in its own library (pirve_sender),
// linked by the programs that can mirror, so the core carries no media code.
class ScreenMirror : public QObject {
    Q_OBJECT

public:
    // Hands the complete offer {"sdp", "type"} to the television and gives
    // back its complete answer.
    using PostOffer = std::function<QCoro::Task<Json>(Json offer)>;

    struct Stats {
        quint64 framesSent = 0; // encoded pictures handed to the connection
        quint64 bytesSent = 0;  // RTP bytes handed to the connection
        QString codec;          // "VP8" or "H264" once the answer has chosen
    };

    using QObject::QObject;

    // Builds the capture, makes the offer (all candidates in it, no trickle),
    // posts it and applies the answer. Fails when any step fails; the sender
    // is then stopped.
    virtual QCoro::Task<> start(PostOffer post) = 0;
    // Ends the capture and the connection at once; safe to call again.
    virtual void stop() = 0;
    virtual Stats stats() const = 0;

Q_SIGNALS:
    // The connection ended without stop(): it failed, or the capture stopped.
    void ended(QString reason);
};

using ScreenMirrorFactory = std::function<std::unique_ptr<ScreenMirror>()>;
