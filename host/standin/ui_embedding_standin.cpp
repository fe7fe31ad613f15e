// A stand-in for the UI engine's desktop embedding, so the host builds, runs
// and is tested on machines that have no Windows build of the engine. It
// keeps the embedding's contract (see ui_embedding.h) with a plain child
// window for a view and a counter for frames, and writes one line for every
// call into "embedding.log" beside this DLL.
//
// Three environment variables, read here only, steer it in tests:
//   UIEMBED_STANDIN_FAIL=view_controller          the view controller cannot
//                                                 be created
//   UIEMBED_STANDIN_FRAME_DELAY_MS=N              the first frame comes N ms
//                                                 after the redraw was asked
//   UIEMBED_STANDIN_CONSUME_MESSAGE=0xNNNN        that top-level message is
//                                                 consumed with result 0
#include "embedding/embedding_common.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct UiEmbedEngine : EmbeddingEngine {
    std::vector<std::string> arguments;
};

namespace {

constexpr wchar_t kViewClassName[] = L"UIEMBED_STANDIN_VIEW";
constexpr UINT kFrameMessage = WM_APP + 1;
constexpr UINT_PTR kFrameTimer = 1;

int g_next_engine_id = 1;

std::string Setting(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool Exists(const std::wstring &path, bool folder)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

void ProduceFrame(UiEmbedViewController *controller)
{
    InvalidateRect(controller->view.window, nullptr, FALSE);
    FrameProduced(controller->engine, GetAncestor(controller->view.window, GA_ROOT));
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto *controller = reinterpret_cast<UiEmbedViewController *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case kFrameMessage:
        if (controller)
            ProduceFrame(controller);
        return 0;
    case WM_TIMER:
        if (wparam == kFrameTimer) {
            KillTimer(window, kFrameTimer);
            if (controller)
                ProduceFrame(controller);
            return 0;
        }
        break;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        HBRUSH brush = CreateSolidBrush(RGB(0x1b, 0x22, 0x3c));
        FillRect(dc, &paint.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

EmbeddingEngine &SharedPart(UiEmbedEngine *engine) { return *engine; }

void DestroyEngine(UiEmbedEngine *engine)
{
    Trace("engine_destroy engine=%d", engine->id);
    delete engine;
}

// Every call is written down: the log is what the stand-in is for.
bool TraceEnabled() { return true; }

extern "C" {

UiEmbedEngineRef UiEmbedEngineCreate(const UiEmbedEngineProperties *properties)
{
    TraceEngineCreate(properties);
    const std::pair<std::wstring, bool> required[] = {
        {Resolve(properties->assets_path), true},
        {Resolve(properties->icu_data_path), false},
        {Resolve(properties->app_library_path), false},
    };
    for (const auto &[path, folder] : required) {
        if (!Exists(path, folder)) {
            Trace("engine_create_failed missing=%s", Utf8(path.c_str()).c_str());
            return nullptr;
        }
    }
    auto *engine = new UiEmbedEngine{};
    engine->id = g_next_engine_id++;
    for (int i = 0; i < properties->entry_point_argc; ++i)
        engine->arguments.emplace_back(properties->entry_point_argv[i]);
    Trace("engine_created engine=%d", engine->id);
    return engine;
}

void UiEmbedEngineReloadSystemFonts(UiEmbedEngineRef engine) { Trace("reload_system_fonts engine=%d", engine->id); }

UiEmbedViewControllerRef UiEmbedViewControllerCreate(int width, int height, UiEmbedEngineRef engine)
{
    Trace("view_controller_create width=%d height=%d engine=%d", width, height, engine ? engine->id : 0);
    if (!engine)
        return nullptr;
    if (Setting("UIEMBED_STANDIN_FAIL") == "view_controller") {
        Trace("view_controller_create_failed reason=requested");
        DestroyEngine(engine);
        return nullptr;
    }
    UiEmbedViewController *controller =
        NewViewController(engine, kViewClassName, ViewProc, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, width, height);
    if (!controller)
        return nullptr;

    // Where a real engine would load the app library and enter it.
    TraceEntryPoint(engine->id, engine->arguments);

    Trace("view_controller_created controller=%d engine=%d", controller->id, engine->id);
    return controller;
}

void UiEmbedViewControllerDestroy(UiEmbedViewControllerRef controller)
{
    Trace("view_controller_destroy controller=%d", controller->id);
    if (controller->view.window && IsWindow(controller->view.window)) {
        SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
        DestroyWindow(controller->view.window);
    }
    DestroyEngine(controller->engine);
    delete controller;
}

void UiEmbedViewControllerForceRedraw(UiEmbedViewControllerRef controller)
{
    const int delay = std::atoi(Setting("UIEMBED_STANDIN_FRAME_DELAY_MS").c_str());
    Trace("force_redraw controller=%d delay_ms=%d", controller->id, delay);
    // The frame is produced from the message loop, as a real engine's would be.
    if (delay > 0)
        SetTimer(controller->view.window, kFrameTimer, static_cast<UINT>(delay), nullptr);
    else
        PostMessageW(controller->view.window, kFrameMessage, 0, 0);
}

bool UiEmbedViewControllerHandleTopLevelMessage(UiEmbedViewControllerRef controller, HWND, UINT message, WPARAM, LPARAM,
                                                LRESULT *result)
{
    const std::string consume = Setting("UIEMBED_STANDIN_CONSUME_MESSAGE");
    const bool consumed = !consume.empty() && std::strtoul(consume.c_str(), nullptr, 0) == message;
    Trace("top_level_message controller=%d message=0x%04x consumed=%d", controller->id, message, consumed ? 1 : 0);
    if (consumed)
        *result = 0;
    return consumed;
}

void UiEmbedResyncOutputStreams(void) { Trace("resync_output_streams"); }

bool UiEmbedMessengerSend(UiEmbedMessengerRef messenger, const char *channel, const uint8_t *, size_t message_size)
{
    Trace("messenger_send registrar=%d channel=%s size=%zu", messenger->registrar->id, channel, message_size);
    return true;
}

bool UiEmbedMessengerSendWithReply(UiEmbedMessengerRef messenger, const char *channel, const uint8_t *,
                                   size_t message_size, UiEmbedReplyCallback reply, void *user_data)
{
    Trace("messenger_send_with_reply registrar=%d channel=%s size=%zu", messenger->registrar->id, channel,
          message_size);
    // Nothing listens on the app's side of a stand-in: the empty reply.
    if (reply)
        reply(nullptr, 0, user_data);
    return true;
}

void UiEmbedMessengerSetCallback(UiEmbedMessengerRef messenger, const char *channel, UiEmbedMessageCallback callback,
                                 void *user_data)
{
    Trace("messenger_set_callback registrar=%d plugin=%s channel=%s", messenger->registrar->id,
          messenger->registrar->plugin_name.c_str(), channel);
    (void)callback;
    (void)user_data;
}

void UiEmbedMessengerSendResponse(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef, const uint8_t *,
                                  size_t data_size)
{
    Trace("messenger_send_response registrar=%d size=%zu", messenger->registrar->id, data_size);
}

} // extern "C"
