#pragma once

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// An awaitable for "whichever comes first: one of these signals, or a
// deadline". It resumes the awaiting coroutine from the event loop, never
// inside the emitting signal, so the coroutine may destroy the sender right
// away. `co_await` yields true when a signal came, false at the deadline.
class FirstSignal {
public:
    using Clock = std::chrono::steady_clock;
    using Wake = std::function<void()>;
    // Connects the signals of interest to `wake`, with `context` as the
    // receiver so that every connection ends with the wait.
    using Connector = std::function<void(QObject *context, const Wake &wake)>;

    FirstSignal(Connector connect, std::optional<Clock::time_point> deadline)
        : m_connect(std::move(connect)),
          m_deadline(deadline)
    {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        // Made here, not in the constructor: the awaiter may move before.
        m_context = std::make_unique<QTimer>();
        QTimer *context = m_context.get();
        // Every connection has `context` as its receiver, so they all end
        // with the awaiter, right after the coroutine resumed.
        const auto wake = [this, context, handle](bool signalled) {
            if (m_woken)
                return;
            m_woken = true;
            m_signalled = signalled;
            context->stop();
            QMetaObject::invokeMethod(
                context, [handle] { handle.resume(); }, Qt::QueuedConnection);
        };
        m_connect(context, [wake] { wake(true); });
        if (m_deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - Clock::now());
            context->setSingleShot(true);
            QObject::connect(context, &QTimer::timeout, context, [wake] { wake(false); });
            context->start(std::max(left, std::chrono::milliseconds(0)));
        }
    }

    bool await_resume() const noexcept { return m_signalled; }

private:
    Connector m_connect;
    std::optional<Clock::time_point> m_deadline;
    std::unique_ptr<QTimer> m_context;
    bool m_woken = false;
    bool m_signalled = false;
};

// co_await firstSignal(socket, deadline, &QIODevice::readyRead, &QAbstractSocket::disconnected)
template <typename Sender, typename... Signals>
FirstSignal firstSignal(Sender *sender, std::optional<FirstSignal::Clock::time_point> deadline, Signals... which)
{
    return FirstSignal(
        [sender, which...](QObject *context, const FirstSignal::Wake &wake) {
            (QObject::connect(sender, which, context, wake), ...);
        },
        deadline);
}

// An awaitable that lets the event loop run one round (input, repaints, the
// other connections) and resumes the coroutine from it: for a loop that
// could otherwise keep going without ever waiting. `context` must outlive
// the wait.
class NextTurn {
public:
    explicit NextTurn(QObject *context) : m_context(context) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QMetaObject::invokeMethod(
            m_context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}

private:
    QObject *m_context;
};
