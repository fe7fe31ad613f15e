#pragma once

// GStreamer plumbing of the mirroring receiver's peer connection: handing
// work back to the Qt loop, awaiting GstPromises and blocking calls without
// blocking the loop, SDP and state conversions, element chains, and decoded
// pictures as QImages. Only the mirroring receiver's units include it.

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

// Runs `f` on the Qt loop, later. Safe from any thread.
template <typename F>
void postToLoop(F &&f)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::QueuedConnection);
}

// Runs blocking GStreamer work (state changes, certificate generation) on a
// thread of its own and resumes the coroutine on the loop.
class OffLoop {
public:
    explicit OffLoop(std::function<void()> work) : m_work(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        std::thread([this, handle] {
            try {
                m_work();
            } catch (...) {
                m_error = std::current_exception();
            }
            postToLoop([handle] { handle.resume(); });
        }).detach();
    }
    void await_resume()
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    std::function<void()> m_work;
    std::exception_ptr m_error;
};

struct StructureFree {
    void operator()(GstStructure *s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Emits a webrtcbin action with a fresh GstPromise and resumes on the loop
// once it is answered (or interrupted by close()). webrtcbin answers on its
// own thread, which must never wait for us; nothing here waits on it either.
class PromiseAwaiter {
public:
    PromiseAwaiter(std::vector<GstPromise *> &pending, std::function<void(GstPromise *)> action)
        : m_pending(&pending),
          m_action(std::move(action))
    {}
    PromiseAwaiter(PromiseAwaiter &&other) noexcept
        : m_pending(other.m_pending),
          m_action(std::move(other.m_action)),
          m_promise(std::exchange(other.m_promise, nullptr))
    {}
    PromiseAwaiter &operator=(PromiseAwaiter &&) = delete;
    ~PromiseAwaiter()
    {
        if (m_promise)
            gst_promise_unref(m_promise);
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_promise = gst_promise_new_with_change_func(&PromiseAwaiter::changed, new Wake{handle, {}},
                                                     [](gpointer p) { delete static_cast<Wake *>(p); });
        m_pending->push_back(gst_promise_ref(m_promise));
        m_action(m_promise);
    }

    // The reply (absent for actions that answer with nothing); throws when
    // webrtcbin refused or the connection closed first.
    StructurePtr await_resume();

private:
    struct Wake {
        std::coroutine_handle<> handle;
        std::atomic_bool fired;
    };

    static void changed(GstPromise *, gpointer data)
    {
        auto *wake = static_cast<Wake *>(data);
        if (!wake->fired.exchange(true))
            postToLoop([handle = wake->handle] { handle.resume(); });
    }

    std::vector<GstPromise *> *m_pending;
    std::function<void(GstPromise *)> m_action;
    GstPromise *m_promise = nullptr;
};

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
GstElement *makeElement(const char *factory);
// A sink that takes whatever comes and never holds the pipeline back.
GstElement *discardingSink();

// The raw format whose pictures wrapSample turns into QImage::Format_RGB32.
extern const char *const kFrameFormat;
// A QImage over the sample's mapped picture, without a copy; takes the
// sample and lets it go with the last copy of the image.
QImage wrapSample(GstSample *sample);

} // namespace mirror
