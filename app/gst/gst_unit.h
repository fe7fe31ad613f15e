#pragma once

// What every GStreamer user of the program needs: loading GStreamer once,
// off the loop and only when first needed; handing work back to the Qt loop;
// awaiting blocking calls without blocking the loop; a pipeline's bus read on
// the loop; element creation; decoded pictures as QImages without a copy.

#include "gst/gst_promise.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <gst/gst.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace gstreamer {

// Runs blocking work (a state change to NULL, plug-in loading) on a thread of
// its own and resumes the coroutine on the loop; rethrows what it threw.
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

// Initialises GStreamer once, off the loop, and ranks the hardware decoders
// (the newer "va" ones over the older "vaapi" ones where both are there).
// Callers that come while it runs wait for that run. The answer is empty
// when GStreamer works, else why it does not.
QCoro::Task<QString> ensureLoaded();
// Whether ensureLoaded() has finished with GStreamer working.
bool loaded();

// Reads a pipeline's bus on the Qt loop: every message is handed to
// `handler` there, in order, while the watch lives. GStreamer's threads only
// post; a message that arrives after the watch is gone is dropped.
class BusWatch : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(GstMessage *)>;
    BusWatch(GstElement *pipeline, Handler handler, QObject *parent = nullptr);
    ~BusWatch() override;

private:
    static GstBusSyncReply onMessage(GstBus *bus, GstMessage *message, gpointer data);

    GstBus *m_bus;
    Handler m_handler;
    // Shared with the posted deliveries: they look whether the watch still lives.
    std::shared_ptr<QPointer<BusWatch>> m_self;
};

// A new element of that factory (floating), or nullptr when it is not installed.
GstElement *makeElement(const char *factory, const char *name = nullptr);
// Whether an element factory of that name is installed.
bool hasElement(const char *factory);

// The raw format whose pictures wrapSample turns into QImage::Format_RGB32.
extern const char *const kFrameFormat;
// A QImage over the sample's mapped picture, without a copy; takes the
// sample and lets it go with the last copy of the image.
QImage wrapSample(GstSample *sample);

// The text of an error or warning message.
QString messageText(GstMessage *message);

} // namespace gstreamer
