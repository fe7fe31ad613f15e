// Between the Qt embedding (engine/) and the app library it loads
// (data\app.so): the entry point the embedding looks up, what it hands to
// it, and how the app goes away again. Both sides share one Qt, so the root
// window travels as a QWidget pointer.
#ifndef PIRVE_HOST_EMBEDDING_APP_ENTRY_H_
#define PIRVE_HOST_EMBEDDING_APP_ENTRY_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs once with the native side's answer; `answer` is null when nothing
// answered (no handler on that channel, or it declined).
typedef void (*UiEmbedAppReplyCallback)(const uint8_t *answer, size_t answer_size, void *user_data);

typedef struct {
    void *context;
    // Sends a byte message to the native handler of `channel`. The reply
    // always comes later, on the thread of the event loop.
    bool (*send_with_reply)(void *context, const char *channel, const uint8_t *message, size_t message_size,
                            UiEmbedAppReplyCallback reply, void *user_data);
} UiEmbedAppServices;

// The entry point: builds the app and starts it without waiting for its
// start-up; returns the app (null on failure) and its root window, which the
// embedding places and shows. The application object exists already and
// holds the entry-point arguments.
typedef void *(*UiEmbedAppMainFunction)(const UiEmbedAppServices *services, void **root_window);
// Ends the app the entry point returned.
typedef void (*UiEmbedAppExitFunction)(void *app);

#define UI_EMBED_APP_DEFAULT_ENTRY_POINT "UiEmbedAppMain"
#define UI_EMBED_APP_EXIT "UiEmbedAppExit"

#ifdef __cplusplus
}
#endif

#endif // PIRVE_HOST_EMBEDDING_APP_ENTRY_H_
