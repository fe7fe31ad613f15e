/*
 * Turns key lookups and changes into JSON messages over a callback-based channel, and lets
 * coroutines wait for the replies. read(), write() and remove() each build a request and await
 * call(), which sends it through ChannelReply and parses the answer. A missing answer, malformed
 * JSON or a reported error leaves call() as an exception, so the three methods see only successful
 * objects.
 */
#include "services/channel_secure_storage.h"

#include "domain/app_error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <coroutine>
#include <memory>
#include <utility>

namespace {

// Suspends until the channel's reply arrives; resumes at once when the reply
// came while sending, or when nothing could be sent.
class ChannelReply {
public:
    ChannelReply(const ChannelSecureStorage::Send &send, QByteArray request)
        : m_send(send), m_request(std::move(request))
    {
    }

    // Always goes on to await_suspend(), because the request is sent there.
    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> waiting)
    {
        // The local copy and the callback's copy keep the state alive even if the awaiter is gone
        // when a late reply arrives.
        std::shared_ptr<State> state = m_state;
        const bool sent = m_send(m_request, [state](std::optional<QByteArray> answer) {
            if (state->done)
                return;
            state->answer = std::move(answer);
            state->done = true;
            // The handle is empty while the send is still running, so a reply given inside it
            // resumes nothing here; await_suspend() then sees done and carries on. The handle is
            // cleared before resuming, so it cannot be used twice.
            if (std::coroutine_handle<> handle = std::exchange(state->waiting, {}))
                handle.resume();
        });
        if (!sent || state->done) {
            // After a failed send this makes the callback ignore any later reply, leaving the
            // answer empty for call() to report.
            state->done = true;
            return false;
        }
        state->waiting = waiting;
        return true;
    }

    std::optional<QByteArray> await_resume() { return std::move(m_state->answer); }

private:
    struct State {
        std::optional<QByteArray> answer;
        bool done = false;
        std::coroutine_handle<> waiting;
    };

    // Only a reference, so the sender must stay alive until await_suspend() has called it.
    const ChannelSecureStorage::Send &m_send;
    QByteArray m_request;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

ChannelSecureStorage::ChannelSecureStorage(Send send) : m_send(std::move(send)) {}

QCoro::Task<QJsonObject> ChannelSecureStorage::call(QJsonObject request)
{
    ChannelReply pending(m_send, QJsonDocument(request).toJson(QJsonDocument::Compact));
    const std::optional<QByteArray> answer = co_await pending;
    if (!answer)
        throw AppError::platform(QStringLiteral("No secure storage is available on this computer."));
    const QJsonDocument document = QJsonDocument::fromJson(*answer);
    if (!document.isObject())
        throw AppError::format(QStringLiteral("secure storage answered no object"));
    const QJsonObject object = document.object();
    // Any "error" is a failure; only a text one carries words worth showing.
    if (object.contains(QStringLiteral("error"))) {
        const QJsonValue error = object.value(QStringLiteral("error"));
        if (error.isString())
            throw AppError::platform(error.toString());
        throw AppError::format(QStringLiteral("secure storage failed without saying why"));
    }
    co_return object;
}

QCoro::Task<std::optional<QString>> ChannelSecureStorage::read(QString key)
{
    QJsonObject request{{QStringLiteral("method"), QStringLiteral("read")}, {QStringLiteral("key"), key}};
    const QJsonObject answer = co_await call(std::move(request));
    const QJsonValue value = answer.value(QStringLiteral("value"));
    // A null, missing or non-text value means no entry; an empty string is still text and is
    // returned as a value.
    if (!value.isString())
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<> ChannelSecureStorage::write(QString key, QString value)
{
    QJsonObject request{{QStringLiteral("method"), QStringLiteral("write")},
                        {QStringLiteral("key"), key},
                        {QStringLiteral("value"), value}};
    // The answer's content is dropped; awaiting matters because it waits for the store to finish
    // and passes on its errors.
    co_await call(std::move(request));
}

QCoro::Task<> ChannelSecureStorage::remove(QString key)
{
    QJsonObject request{{QStringLiteral("method"), QStringLiteral("delete")}, {QStringLiteral("key"), key}};
    co_await call(std::move(request));
}
