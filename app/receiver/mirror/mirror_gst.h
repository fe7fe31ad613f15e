#pragma once

// GStreamer plumbing of the mirroring receiver's peer connection: SDP and
// state conversions, element chains, and what the platform must have.
// Only the mirroring receiver's units include it.

#include "gst/gst_unit.h"
#include "receiver/mirror/mirror_pipeline.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
// The WebRTC library's API is stable enough for what we use of it.
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace mirror {

// The loop hand-over, blocking work off the loop, promise waits and decoded
// pictures are the program's one GStreamer unit's.
using gstreamer::makeElement;
using gstreamer::OffLoop;
using gstreamer::postToLoop;
using gstreamer::PromiseAwaiter;
using gstreamer::StructurePtr;
using gstreamer::kFrameFormat;
using gstreamer::wrapSample;

// The reply to a webrtcbin action; a refusal or a close while waiting is
// thrown as the receiver's own errors.
QCoro::Task<StructurePtr> awaitReply(PromiseAwaiter awaiter);

QString fromUtf8(const char *text);

// The ids of the media streams each m-line's track belongs to, in m-line order.
std::vector<QStringList> streamsByMline(const GstSDPMessage *sdp);
// Throws a format error for an unknown type or a text that is not SDP.
GstWebRTCSessionDescription *toGst(const SessionDescription &description);
SessionDescription fromGst(const GstWebRTCSessionDescription *description);
ConnectionState fromGst(GstWebRTCPeerConnectionState state);
IceGatheringState fromGst(GstWebRTCICEGatheringState state);

GstElement *childByFactory(GstElement *bin, const char *factory);
// Adds `chain` (upstream first) to `bin`, links it and starts it.
bool addChain(GstBin *bin, std::initializer_list<GstElement *> chain);
// A sink that takes whatever comes and never holds the pipeline back.
GstElement *discardingSink();


} // namespace mirror
