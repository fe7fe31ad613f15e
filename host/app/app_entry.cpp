// The entry point of data\app.so: the desktop companion, with its secrets in
// the host's secure-storage plug-in.
#include "embedding/app_entry.h"

#include "running_app.h"
#include "services/channel_secure_storage.h"

#include <QByteArray>

#include <memory>
#include <string>

namespace {

constexpr char kSecureStorageChannel[] = "pirve.secure_storage";

// Carries the C++ reply through the C interface's `user_data`. Each request allocates one; OnReply
// frees it, or the sender does when the send is refused.
struct PendingReply {
    ChannelSecureStorage::Reply reply;
};

void OnReply(const uint8_t *answer, size_t size, void *user_data)
{
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply *>(user_data));
    // Null becomes nullopt, while a non-null answer of size 0 becomes an empty byte array, so
    // "nothing answered" stays distinct from an empty answer.
    if (answer)
        pending->reply(QByteArray(reinterpret_cast<const char *>(answer), static_cast<qsizetype>(size)));
    else
        pending->reply(std::nullopt);
}

ChannelSecureStorage::Send ChannelOf(const UiEmbedAppServices services)
{
    // Captures a copy of the struct, so the caller's own may go away; what `context` points to
    // must last as long as requests are sent.
    return [services](const QByteArray &request, ChannelSecureStorage::Reply reply) {
        auto *pending = new PendingReply{std::move(reply)};
        const bool sent = services.send_with_reply(services.context, kSecureStorageChannel,
                                                   reinterpret_cast<const uint8_t *>(request.constData()),
                                                   static_cast<size_t>(request.size()), &OnReply, pending);
        // OnReply must not run for a refused send, since its `pending` is gone.
        if (!sent)
            delete pending;
        return sent;
    };
}

} // namespace

extern "C" __declspec(dllexport) void *UiEmbedAppMain(const UiEmbedAppServices *services, void **root_window)
{
    RunningApp::Options options;
    if (services && services->send_with_reply)
        options.storage = std::make_shared<ChannelSecureStorage>(ChannelOf(*services));
    auto *app = new RunningApp(std::move(options));
    *root_window = app->root();
    app->start(); // not awaited: the first frame shows the loading screen
    return app;
}

// `app` must be what UiEmbedAppMain returned, as the cast is unchecked; null does nothing.
extern "C" __declspec(dllexport) void UiEmbedAppExit(void *app) { delete static_cast<RunningApp *>(app); }
