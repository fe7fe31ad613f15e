// What both builds of the UI engine's embedding share behind ui_embedding.h:
// the real engine on Qt (engine/) and the stand-in (standin/) differ in what
// an engine, a view and a message do, not in the handles' bookkeeping, the
// trace they write or the Win32 chores around them. Both link this unit.
//
// Each engine defines `struct UiEmbedEngine : EmbeddingEngine` with its own
// state, and the three hooks at the end of this header.
#ifndef PIRVE_HOST_EMBEDDING_EMBEDDING_COMMON_H_
#define PIRVE_HOST_EMBEDDING_EMBEDDING_COMMON_H_

#ifndef UI_EMBEDDING_IMPLEMENTATION
#define UI_EMBEDDING_IMPLEMENTATION
#endif
#include "embedding/ui_embedding.h"

#include <map>
#include <memory>
#include <span>
#include <string>

struct UiEmbedMessenger {
    UiEmbedPluginRegistrar *registrar;
};

struct UiEmbedPluginRegistrar {
    int id;
    UiEmbedEngine *engine;
    std::string plugin_name;
    UiEmbedMessenger messenger;
};

struct UiEmbedView {
    HWND window = nullptr;
};

struct UiEmbedViewController {
    int id;
    UiEmbedEngine *engine;
    UiEmbedView view;
};

// The part of an engine that is the same in every build.
struct EmbeddingEngine {
    int id = 0;
    void (*next_frame_callback)(void *) = nullptr;
    void *next_frame_user_data = nullptr;
    int frames = 0;
    std::map<std::string, std::unique_ptr<UiEmbedPluginRegistrar>> registrars;
};

// The embedding's DLL.
HMODULE EmbeddingModule();

// The trace: one line per call the embedding receives, appended to
// embedding.log beside the embedding's DLL when the engine's TraceEnabled()
// says so. Lines never hold message contents.
void Trace(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
// The trace lines of the calls whose words both engines share.
void TraceEngineCreate(const UiEmbedEngineProperties *properties);
// `arguments` are the entry point's own, without a program path.
void TraceEntryPoint(int engine_id, std::span<const std::string> arguments);

// Empty for null or empty text.
std::string Utf8(const wchar_t *text);
// The full path of a module's file (null: the executable's), and its folder.
std::wstring ModulePath(HMODULE module);
std::wstring FolderOf(HMODULE module);
// Relative paths are taken from the executable's folder, not the current one.
std::wstring Resolve(const wchar_t *relative);

// A view controller of `engine` whose view is a window of `window_class`
// (registered on first use with `procedure`, which finds the controller in
// GWLP_USERDATA), born a child of a hidden window until the host adopts it.
// Null when Windows refuses the window; the engine is then destroyed.
UiEmbedViewController *NewViewController(UiEmbedEngine *engine, const wchar_t *window_class, WNDPROC procedure,
                                         DWORD style, int width, int height);

// Counts a frame of `engine` and runs its next-frame callback once, if one
// is set. `root` is the top-level window the view lives in, null if none.
void FrameProduced(UiEmbedEngine *engine, HWND root);

// Hooks each engine defines.
EmbeddingEngine &SharedPart(UiEmbedEngine *engine);
// Ends the engine and everything it owns, and frees it.
void DestroyEngine(UiEmbedEngine *engine);
bool TraceEnabled();

#endif // PIRVE_HOST_EMBEDDING_EMBEDDING_COMMON_H_
