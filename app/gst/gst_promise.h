#pragma once

// What both ends of mirroring need from GStreamer without Qt's GUI module:
// handing work back to the Qt loop, and awaiting a webrtcbin action's
// GstPromise on the loop instead of blocking it.

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gstreamer {

// Runs `f` on the Qt loop, later. Safe from any thread.
template <typename F>
void postToLoop(F &&f)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::QueuedConnection);
}

struct StructureFree {
    void operator()(GstStructure *s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Why a promise gave no reply: the owner interrupted it (its connection
// closed), or webrtcbin answered with an error.
struct PromiseFailure {
    bool interrupted = false;
    QString message;
};

// Emits a webrtcbin action with a fresh GstPromise and resumes on the loop
// once it is answered, or interrupted by the owner of `pending` (which
// interrupts and drops what is left there when it closes). webrtcbin answers
// on its own thread, which must never wait for us; nothing here waits on it
// either. `pending` must outlive the wait.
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

    // The reply (absent for actions that answer with nothing); throws a
    // PromiseFailure when webrtcbin refused or the owner interrupted.
    StructurePtr await_resume()
    {
        auto it = std::find(m_pending->begin(), m_pending->end(), m_promise);
        if (it != m_pending->end()) {
            gst_promise_unref(*it);
            m_pending->erase(it);
        }
        // Replied or interrupted by now: this does not wait.
        if (gst_promise_wait(m_promise) != GST_PROMISE_RESULT_REPLIED)
            throw PromiseFailure{true, {}};
        const GstStructure *reply = gst_promise_get_reply(m_promise);
        if (!reply)
            return {};
        if (gst_structure_has_field(reply, "error")) {
            GError *error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            PromiseFailure failure{false, QString::fromUtf8(error ? error->message : "the WebRTC stack refused")};
            g_clear_error(&error);
            throw failure;
        }
        return StructurePtr(gst_structure_copy(reply));
    }

    // Interrupts and drops every promise still waiting in `pending`.
    static void interruptAll(std::vector<GstPromise *> &pending)
    {
        for (GstPromise *promise : std::exchange(pending, {})) {
            gst_promise_interrupt(promise);
            gst_promise_unref(promise);
        }
    }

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

} // namespace gstreamer
