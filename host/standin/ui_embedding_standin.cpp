// A stand-in for the UI engine's desktop embedding, so the host builds, runs
// and is tested on machines that have no Windows build of the engine. It
// keeps the embedding's contract (see ui_embedding.h) with a plain child
// window for a view and a counter for frames, and writes one line for every
// call into "embedding.log" beside this DLL.
//
// Two environment variables, read here only, steer it in tests:
//   UIEMBED_STANDIN_FAIL=view_controller          the view controller cannot
//                                                 be created
//   UIEMBED_STANDIN_FRAME_DELAY_MS=N              the first frame comes N ms
//                                                 after the redraw was asked
//   UIEMBED_STANDIN_CONSUME_MESSAGE=0xNNNN        that top-level message is
//                                                 consumed with result 0
#define UI_EMBEDDING_IMPLEMENTATION
#include "embedding/ui_embedding.h"

#include <shellscalingapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct UiEmbedMessenger {
    UiEmbedPluginRegistrar* registrar;
};

struct UiEmbedPluginRegistrar {
    int id;
    std::string plugin_name;
    UiEmbedMessenger messenger;
};

struct UiEmbedEngine {
    int id;
    std::vector<std::string> arguments;
    void (*next_frame_callback)(void*) = nullptr;
    void* next_frame_user_data = nullptr;
    int frames = 0;
    std::map<std::string, std::unique_ptr<UiEmbedPluginRegistrar>> registrars;
};

struct UiEmbedView {
    HWND window = nullptr;
};

struct UiEmbedViewController {
    int id;
    UiEmbedEngine* engine;
    UiEmbedView view;
};

namespace {

constexpr wchar_t kViewClassName[] = L"UIEMBED_STANDIN_VIEW";
constexpr UINT kFrameMessage = WM_APP + 1;
constexpr UINT_PTR kFrameTimer = 1;

HMODULE g_module = nullptr;
int g_next_engine_id = 1;
int g_next_controller_id = 1;
int g_next_registrar_id = 1;

std::wstring FolderOf(HMODULE module) {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    std::wstring folder(path, length);
    const size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), result.data(), size, nullptr,
                        nullptr);
    return result;
}

void Log(const char* format, ...) {
    static const std::wstring path = FolderOf(g_module) + L"\\embedding.log";
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    // Opened per line, so the log survives however the process ends.
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// Relative paths are taken from the executable's folder, not the current one.
std::wstring Resolve(const wchar_t* relative) {
    return FolderOf(nullptr) + L"\\" + (relative ? relative : L"");
}

bool Exists(const std::wstring& path, bool folder) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

void DestroyEngine(UiEmbedEngine* engine) {
    Log("engine_destroy engine=%d", engine->id);
    delete engine;
}

void ProduceFrame(UiEmbedViewController* controller) {
    UiEmbedEngine* engine = controller->engine;
    ++engine->frames;
    InvalidateRect(controller->view.window, nullptr, FALSE);
    HWND root = GetAncestor(controller->view.window, GA_ROOT);
    Log("frame engine=%d number=%d root_visible=%d", engine->id, engine->frames, IsWindowVisible(root) ? 1 : 0);

    if (!engine->next_frame_callback)
        return;
    auto callback = engine->next_frame_callback;
    void* user_data = engine->next_frame_user_data;
    engine->next_frame_callback = nullptr;
    engine->next_frame_user_data = nullptr;
    Log("next_frame_callback_run engine=%d", engine->id);
    callback(user_data);

    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    GetWindowPlacement(root, &placement);
    Log("next_frame_callback_done engine=%d root_visible=%d show_cmd=%u root_class_icon=%d", engine->id,
        IsWindowVisible(root) ? 1 : 0, placement.showCmd, GetClassLongPtrW(root, GCLP_HICON) != 0 ? 1 : 0);
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* controller = reinterpret_cast<UiEmbedViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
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

// Views are born as children of this hidden window until the host adopts them.
HWND ParkingWindow() {
    static HWND parking = nullptr;
    if (parking && IsWindow(parking))
        return parking;
    WNDCLASSW view_class{};
    view_class.lpfnWndProc = ViewProc;
    view_class.hInstance = g_module;
    view_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    view_class.lpszClassName = kViewClassName;
    RegisterClassW(&view_class);
    parking = CreateWindowExW(0, kViewClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, g_module, nullptr);
    return parking;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

extern "C" {

UiEmbedEngineRef UiEmbedEngineCreate(const UiEmbedEngineProperties* properties) {
    Log("engine_create assets=%s icu=%s app=%s entry_point=%s renderer_preference=%d thread_policy=%d argc=%d",
        Utf8(properties->assets_path ? properties->assets_path : L"").c_str(),
        Utf8(properties->icu_data_path ? properties->icu_data_path : L"").c_str(),
        Utf8(properties->app_library_path ? properties->app_library_path : L"").c_str(),
        properties->entry_point ? properties->entry_point : "(default)", properties->renderer_preference,
        properties->thread_policy, properties->entry_point_argc);
    const std::pair<std::wstring, bool> required[] = {
        {Resolve(properties->assets_path), true},
        {Resolve(properties->icu_data_path), false},
        {Resolve(properties->app_library_path), false},
    };
    for (const auto& [path, folder] : required) {
        if (!Exists(path, folder)) {
            Log("engine_create_failed missing=%s", Utf8(path).c_str());
            return nullptr;
        }
    }
    auto* engine = new UiEmbedEngine{};
    engine->id = g_next_engine_id++;
    for (int i = 0; i < properties->entry_point_argc; ++i)
        engine->arguments.emplace_back(properties->entry_point_argv[i]);
    Log("engine_created engine=%d", engine->id);
    return engine;
}

bool UiEmbedEngineDestroy(UiEmbedEngineRef engine) {
    if (!engine)
        return false;
    DestroyEngine(engine);
    return true;
}

void UiEmbedEngineReloadSystemFonts(UiEmbedEngineRef engine) {
    Log("reload_system_fonts engine=%d", engine->id);
}

void UiEmbedEngineSetNextFrameCallback(UiEmbedEngineRef engine, void (*callback)(void*), void* user_data) {
    Log("set_next_frame_callback engine=%d", engine->id);
    engine->next_frame_callback = callback;
    engine->next_frame_user_data = user_data;
}

UiEmbedPluginRegistrarRef UiEmbedEngineGetPluginRegistrar(UiEmbedEngineRef engine, const char* plugin_name) {
    std::unique_ptr<UiEmbedPluginRegistrar>& registrar = engine->registrars[plugin_name];
    if (!registrar) {
        registrar = std::make_unique<UiEmbedPluginRegistrar>();
        registrar->id = g_next_registrar_id++;
        registrar->plugin_name = plugin_name;
        registrar->messenger.registrar = registrar.get();
    }
    Log("get_plugin_registrar engine=%d name=%s registrar=%d", engine->id, plugin_name, registrar->id);
    return registrar.get();
}

UiEmbedViewControllerRef UiEmbedViewControllerCreate(int width, int height, UiEmbedEngineRef engine) {
    Log("view_controller_create width=%d height=%d engine=%d", width, height, engine ? engine->id : 0);
    if (!engine)
        return nullptr;
    if (Setting("UIEMBED_STANDIN_FAIL") == "view_controller") {
        Log("view_controller_create_failed reason=requested");
        DestroyEngine(engine);
        return nullptr;
    }
    auto* controller = new UiEmbedViewController{};
    controller->id = g_next_controller_id++;
    controller->engine = engine;
    controller->view.window = CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                              width, height, ParkingWindow(), nullptr, g_module, nullptr);
    if (!controller->view.window) {
        Log("view_controller_create_failed reason=window error=%lu", GetLastError());
        DestroyEngine(engine);
        delete controller;
        return nullptr;
    }
    SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));

    // Where a real engine would load the app library and enter it.
    Log("entry_point_run engine=%d argc=%zu", engine->id, engine->arguments.size());
    for (size_t i = 0; i < engine->arguments.size(); ++i)
        Log("entry_point_argument index=%zu hex=%s", i, Hex(engine->arguments[i]).c_str());

    Log("view_controller_created controller=%d engine=%d", controller->id, engine->id);
    return controller;
}

void UiEmbedViewControllerDestroy(UiEmbedViewControllerRef controller) {
    Log("view_controller_destroy controller=%d", controller->id);
    if (controller->view.window && IsWindow(controller->view.window)) {
        SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
        DestroyWindow(controller->view.window);
    }
    DestroyEngine(controller->engine);
    delete controller;
}

UiEmbedEngineRef UiEmbedViewControllerGetEngine(UiEmbedViewControllerRef controller) {
    Log("view_controller_get_engine controller=%d", controller->id);
    return controller->engine;
}

UiEmbedViewRef UiEmbedViewControllerGetView(UiEmbedViewControllerRef controller) {
    Log("view_controller_get_view controller=%d", controller->id);
    return &controller->view;
}

void UiEmbedViewControllerForceRedraw(UiEmbedViewControllerRef controller) {
    const int delay = std::atoi(Setting("UIEMBED_STANDIN_FRAME_DELAY_MS").c_str());
    Log("force_redraw controller=%d delay_ms=%d", controller->id, delay);
    // The frame is produced from the message loop, as a real engine's would be.
    if (delay > 0)
        SetTimer(controller->view.window, kFrameTimer, static_cast<UINT>(delay), nullptr);
    else
        PostMessageW(controller->view.window, kFrameMessage, 0, 0);
}

bool UiEmbedViewControllerHandleTopLevelMessage(UiEmbedViewControllerRef controller, HWND, UINT message, WPARAM,
                                               LPARAM, LRESULT* result) {
    const std::string consume = Setting("UIEMBED_STANDIN_CONSUME_MESSAGE");
    const bool consumed = !consume.empty() && std::strtoul(consume.c_str(), nullptr, 0) == message;
    Log("top_level_message controller=%d message=0x%04x consumed=%d", controller->id, message, consumed ? 1 : 0);
    if (consumed)
        *result = 0;
    return consumed;
}

HWND UiEmbedViewGetHwnd(UiEmbedViewRef view) {
    Log("view_get_hwnd");
    return view->window;
}

UINT UiEmbedGetDpiForMonitor(HMONITOR monitor) {
    UINT dpi_x = 0;
    UINT dpi_y = 0;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
        HDC screen = GetDC(nullptr);
        dpi_x = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    Log("get_dpi_for_monitor dpi=%u", dpi_x);
    return dpi_x;
}

void UiEmbedResyncOutputStreams(void) {
    Log("resync_output_streams");
}

UiEmbedMessengerRef UiEmbedPluginRegistrarGetMessenger(UiEmbedPluginRegistrarRef registrar) {
    Log("registrar_get_messenger registrar=%d plugin=%s", registrar->id, registrar->plugin_name.c_str());
    return &registrar->messenger;
}

bool UiEmbedMessengerSend(UiEmbedMessengerRef messenger, const char* channel, const uint8_t*, size_t message_size) {
    Log("messenger_send registrar=%d channel=%s size=%zu", messenger->registrar->id, channel, message_size);
    return true;
}

bool UiEmbedMessengerSendWithReply(UiEmbedMessengerRef messenger, const char* channel, const uint8_t*,
                                   size_t message_size, UiEmbedReplyCallback reply, void* user_data) {
    Log("messenger_send_with_reply registrar=%d channel=%s size=%zu", messenger->registrar->id, channel,
        message_size);
    // Nothing listens on the app's side of a stand-in: the empty reply.
    if (reply)
        reply(nullptr, 0, user_data);
    return true;
}

void UiEmbedMessengerSetCallback(UiEmbedMessengerRef messenger, const char* channel, UiEmbedMessageCallback callback,
                                 void* user_data) {
    Log("messenger_set_callback registrar=%d plugin=%s channel=%s", messenger->registrar->id,
        messenger->registrar->plugin_name.c_str(), channel);
    (void)callback;
    (void)user_data;
}

void UiEmbedMessengerSendResponse(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef, const uint8_t*,
                                  size_t data_size) {
    Log("messenger_send_response registrar=%d size=%zu", messenger->registrar->id, data_size);
}

}  // extern "C"
