// The C interface of the UI engine's desktop embedding, as the host and the
// native plug-ins call it. The embedding is a DLL of its own (ui_embedding.dll);
// the host links its import library and uses nothing else of it.
//
// A Windows build of the engine that replaces the stand-in in standin/ must
// export every function below with these signatures, and must:
// - resolve the relative paths of UiEmbedEngineProperties against the folder
//   of the running executable, load the app library and run its entry point
//   with the given arguments when the view controller is created;
// - create the view as a window the host may re-parent (SetParent) and size;
// - run the next-frame callback once, on the thread that created the engine
//   (the host's message-loop thread), after the engine has produced a frame,
//   whether or not the top-level window is visible yet;
// - hand out one registrar per plug-in name and deliver channel messages to
//   the handlers the plug-ins set through it;
// - ship with its packaged files in data\ beside the executable: the compiled
//   assets in data\ui_assets, data\icudtl.dat and the app library data\app.so.
// The two plug-in DLLs must export the functions of plugins/native_plugins_api.h.
// Configure the host with PIRVE_HOST_STANDIN_EMBEDDING=OFF and the three
// import libraries to link them instead of the stand-ins.
#ifndef PIRVE_HOST_EMBEDDING_UI_EMBEDDING_H_
#define PIRVE_HOST_EMBEDDING_UI_EMBEDDING_H_

#include <windows.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef UI_EMBEDDING_IMPLEMENTATION
#define UI_EMBEDDING_EXPORT __declspec(dllexport)
#else
#define UI_EMBEDDING_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiEmbedEngine *UiEmbedEngineRef;
typedef struct UiEmbedViewController *UiEmbedViewControllerRef;
typedef struct UiEmbedView *UiEmbedViewRef;
typedef struct UiEmbedPluginRegistrar *UiEmbedPluginRegistrarRef;
typedef struct UiEmbedMessenger *UiEmbedMessengerRef;
typedef struct UiEmbedResponseHandle *UiEmbedResponseHandleRef;

// What the engine is started from. Paths are relative to the executable's
// folder. A null entry point selects the app library's default one.
typedef struct {
    const wchar_t *assets_path;
    const wchar_t *icu_data_path;
    const wchar_t *app_library_path;
    const char *entry_point;
    int entry_point_argc;
    const char **entry_point_argv;
    // Both 0 leaves the embedding's defaults in force.
    int32_t renderer_preference;
    int32_t thread_policy;
} UiEmbedEngineProperties;

// Engine. Null when the engine cannot be created.
UI_EMBEDDING_EXPORT UiEmbedEngineRef UiEmbedEngineCreate(const UiEmbedEngineProperties *properties);
// Destroys an engine that no view controller owns.
UI_EMBEDDING_EXPORT bool UiEmbedEngineDestroy(UiEmbedEngineRef engine);
UI_EMBEDDING_EXPORT void UiEmbedEngineReloadSystemFonts(UiEmbedEngineRef engine);
// Runs `callback` once, after the engine's next frame.
UI_EMBEDDING_EXPORT void UiEmbedEngineSetNextFrameCallback(UiEmbedEngineRef engine, void (*callback)(void *user_data),
                                                           void *user_data);
UI_EMBEDDING_EXPORT UiEmbedPluginRegistrarRef UiEmbedEngineGetPluginRegistrar(UiEmbedEngineRef engine,
                                                                              const char *plugin_name);

// View controller. Takes ownership of `engine` whether it succeeds or not;
// null when the view cannot be created or the app library cannot be started.
UI_EMBEDDING_EXPORT UiEmbedViewControllerRef UiEmbedViewControllerCreate(int width, int height,
                                                                         UiEmbedEngineRef engine);
// Destroys the view and the engine the controller owns.
UI_EMBEDDING_EXPORT void UiEmbedViewControllerDestroy(UiEmbedViewControllerRef controller);
UI_EMBEDDING_EXPORT UiEmbedEngineRef UiEmbedViewControllerGetEngine(UiEmbedViewControllerRef controller);
UI_EMBEDDING_EXPORT UiEmbedViewRef UiEmbedViewControllerGetView(UiEmbedViewControllerRef controller);
UI_EMBEDDING_EXPORT void UiEmbedViewControllerForceRedraw(UiEmbedViewControllerRef controller);
// Offers a message of the top-level window. True when the engine consumed
// it; `result` then holds the value the window procedure must return.
UI_EMBEDDING_EXPORT bool UiEmbedViewControllerHandleTopLevelMessage(UiEmbedViewControllerRef controller, HWND window,
                                                                    UINT message, WPARAM wparam, LPARAM lparam,
                                                                    LRESULT *result);

UI_EMBEDDING_EXPORT HWND UiEmbedViewGetHwnd(UiEmbedViewRef view);

UI_EMBEDDING_EXPORT UINT UiEmbedGetDpiForMonitor(HMONITOR monitor);
// Re-binds the embedding's own standard output and error after the host
// created a console.
UI_EMBEDDING_EXPORT void UiEmbedResyncOutputStreams(void);

// Byte-message channels between native code and the app library.
typedef void (*UiEmbedMessageCallback)(UiEmbedMessengerRef messenger, const char *channel, const uint8_t *message,
                                       size_t message_size, UiEmbedResponseHandleRef response_handle, void *user_data);
typedef void (*UiEmbedReplyCallback)(const uint8_t *reply, size_t reply_size, void *user_data);

UI_EMBEDDING_EXPORT UiEmbedMessengerRef UiEmbedPluginRegistrarGetMessenger(UiEmbedPluginRegistrarRef registrar);
UI_EMBEDDING_EXPORT bool UiEmbedMessengerSend(UiEmbedMessengerRef messenger, const char *channel,
                                              const uint8_t *message, size_t message_size);
UI_EMBEDDING_EXPORT bool UiEmbedMessengerSendWithReply(UiEmbedMessengerRef messenger, const char *channel,
                                                       const uint8_t *message, size_t message_size,
                                                       UiEmbedReplyCallback reply, void *user_data);
UI_EMBEDDING_EXPORT void UiEmbedMessengerSetCallback(UiEmbedMessengerRef messenger, const char *channel,
                                                     UiEmbedMessageCallback callback, void *user_data);
UI_EMBEDDING_EXPORT void UiEmbedMessengerSendResponse(UiEmbedMessengerRef messenger,
                                                      UiEmbedResponseHandleRef response_handle, const uint8_t *data,
                                                      size_t data_size);

#ifdef __cplusplus
}
#endif

#endif // PIRVE_HOST_EMBEDDING_UI_EMBEDDING_H_
