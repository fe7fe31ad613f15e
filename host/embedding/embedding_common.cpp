/*
 * Keeps the state behind the embedding's handles and traces the calls made on them. Exported
 * functions reach an engine's common state through SharedPart; NewViewController ties an engine to
 * a window, and FrameProduced hands a stored callback back to the host. The module handle that
 * DllMain saves locates the trace file and owns the window class. Counters and engine state change
 * without a lock, so these calls belong on one thread.
 */
#include "embedding/embedding_common.h"

#include <shellscalingapi.h>

#include <cstdarg>
#include <cstdio>

namespace {

HMODULE g_module = nullptr;
int g_next_controller_id = 1;
int g_next_registrar_id = 1;

// Two lowercase digits per byte, high half first: "A/" becomes "412f". An argument with line
// breaks thus still fills a single trace line. The unsigned loop variable keeps bytes from 0x80 up
// from giving a negative index.
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

HMODULE EmbeddingModule() { return g_module; }

void Trace(const char *format, ...)
{
    if (!TraceEnabled())
        return;
    // Worked out once, on the first line that is really traced.
    static const std::wstring path = FolderOf(g_module) + L"\\embedding.log";
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    // Cuts a longer line at 2047 characters and still terminates it.
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    // Opened per line, so the trace survives however the process ends.
    if (FILE *file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

void TraceEngineCreate(const UiEmbedEngineProperties *properties)
{
    // The temporary strings behind c_str() live until the call ends. A null entry point needs the
    // substitute text because %s must not get null.
    Trace("engine_create assets=%s icu=%s app=%s entry_point=%s renderer_preference=%d thread_policy=%d argc=%d",
          Utf8(properties->assets_path).c_str(), Utf8(properties->icu_data_path).c_str(),
          Utf8(properties->app_library_path).c_str(), properties->entry_point ? properties->entry_point : "(default)",
          properties->renderer_preference, properties->thread_policy, properties->entry_point_argc);
}

void TraceEntryPoint(int engine_id, std::span<const std::string> arguments)
{
    Trace("entry_point_run engine=%d argc=%zu", engine_id, arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i)
        Trace("entry_point_argument index=%zu hex=%s", i, Hex(arguments[i]).c_str());
}

std::string Utf8(const wchar_t *text)
{
    if (!text || !*text)
        return std::string();
    // With length -1 the size includes the terminating null: "é" gives 3, and the resize below
    // leaves its 2 bytes. A size of 0 means the conversion failed, which yields an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

std::wstring ModulePath(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        // A truncated path returns the full buffer size, so only a smaller length proves the path
        // is whole; otherwise the buffer doubles from 260 to 520 and on. A failed call returns 0
        // and so gives an empty path.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring FolderOf(HMODULE module)
{
    const std::wstring path = ModulePath(module);
    const size_t slash = path.find_last_of(L"\\/");
    // Drops the separator too: C:\tv\host.exe gives C:\tv, which is why callers add a backslash.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring Resolve(const wchar_t *relative) { return FolderOf(nullptr) + L"\\" + (relative ? relative : L""); }

UiEmbedViewController *NewViewController(UiEmbedEngine *engine, const wchar_t *window_class, WNDPROC procedure,
                                         DWORD style, int width, int height)
{
    static HWND parking = nullptr;
    // One hidden parent serves all controllers and is made again if it was destroyed. The class is
    // registered only here, so later calls must pass the same `window_class`. Registering it a
    // second time fails without effect, hence the ignored result.
    if (!parking || !IsWindow(parking)) {
        WNDCLASSW view_class{};
        view_class.lpfnWndProc = procedure;
        view_class.hInstance = g_module;
        view_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        view_class.lpszClassName = window_class;
        RegisterClassW(&view_class);
        parking = CreateWindowExW(0, window_class, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, g_module, nullptr);
    }
    auto *controller = new UiEmbedViewController{};
    controller->id = g_next_controller_id++;
    controller->engine = engine;
    controller->view.window =
        CreateWindowExW(0, window_class, L"", style, 0, 0, width, height, parking, nullptr, g_module, nullptr);
    // The engine goes as well, because the caller gave up ownership with the call and gets no
    // handle through which to free it.
    if (!controller->view.window) {
        Trace("view_controller_create_failed reason=window error=%lu", GetLastError());
        DestroyEngine(engine);
        delete controller;
        return nullptr;
    }
    // Until here the window's user data is zero. `procedure` must therefore cope with a null
    // controller, both for messages sent during creation and for the hidden parent.
    SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));
    return controller;
}

void FrameProduced(UiEmbedEngine *engine, HWND root)
{
    EmbeddingEngine &shared = SharedPart(engine);
    ++shared.frames;
    Trace("frame engine=%d number=%d root_visible=%d", shared.id, shared.frames, root && IsWindowVisible(root) ? 1 : 0);
    if (!shared.next_frame_callback)
        return;
    // The slot is emptied before the call, so that the callback may set the next one without it
    // being wiped afterwards. It must not destroy the engine, whose id is read again below.
    auto callback = shared.next_frame_callback;
    void *user_data = shared.next_frame_user_data;
    shared.next_frame_callback = nullptr;
    shared.next_frame_user_data = nullptr;
    Trace("next_frame_callback_run engine=%d", shared.id);
    callback(user_data);
    if (root) {
        WINDOWPLACEMENT placement{};
        placement.length = sizeof(placement);
        GetWindowPlacement(root, &placement);
        Trace("next_frame_callback_done engine=%d root_visible=%d show_cmd=%u root_class_icon=%d", shared.id,
              IsWindowVisible(root) ? 1 : 0, placement.showCmd, GetClassLongPtrW(root, GCLP_HICON) != 0 ? 1 : 0);
    }
}

extern "C" {

bool UiEmbedEngineDestroy(UiEmbedEngineRef engine)
{
    if (!engine)
        return false;
    DestroyEngine(engine);
    return true;
}

void UiEmbedEngineSetNextFrameCallback(UiEmbedEngineRef engine, void (*callback)(void *), void *user_data)
{
    EmbeddingEngine &shared = SharedPart(engine);
    Trace("set_next_frame_callback engine=%d", shared.id);
    // Replaces a callback that has not run yet; null cancels it.
    shared.next_frame_callback = callback;
    shared.next_frame_user_data = user_data;
}

UiEmbedPluginRegistrarRef UiEmbedEngineGetPluginRegistrar(UiEmbedEngineRef engine, const char *plugin_name)
{
    EmbeddingEngine &shared = SharedPart(engine);
    // The first request for a name creates an empty slot that is filled below; later ones return
    // the same registrar. The map owns it through a pointer, so its address, which the messenger
    // also keeps, stays fixed as other names are added.
    std::unique_ptr<UiEmbedPluginRegistrar> &registrar = shared.registrars[plugin_name];
    if (!registrar) {
        registrar = std::make_unique<UiEmbedPluginRegistrar>();
        registrar->id = g_next_registrar_id++;
        registrar->engine = engine;
        registrar->plugin_name = plugin_name;
        registrar->messenger.registrar = registrar.get();
    }
    Trace("get_plugin_registrar engine=%d name=%s registrar=%d", shared.id, plugin_name, registrar->id);
    return registrar.get();
}

UiEmbedEngineRef UiEmbedViewControllerGetEngine(UiEmbedViewControllerRef controller)
{
    Trace("view_controller_get_engine controller=%d", controller->id);
    return controller->engine;
}

UiEmbedViewRef UiEmbedViewControllerGetView(UiEmbedViewControllerRef controller)
{
    Trace("view_controller_get_view controller=%d", controller->id);
    // Points into the controller, so the caller frees nothing and must not use it once the
    // controller is gone.
    return &controller->view;
}

HWND UiEmbedViewGetHwnd(UiEmbedViewRef view)
{
    Trace("view_get_hwnd");
    return view->window;
}

UINT UiEmbedGetDpiForMonitor(HMONITOR monitor)
{
    UINT dpi_x = 0;
    UINT dpi_y = 0;
    // If the monitor's own value is unavailable, the screen's device context supplies one that
    // does not depend on `monitor`.
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
        HDC screen = GetDC(nullptr);
        dpi_x = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    Trace("get_dpi_for_monitor dpi=%u", dpi_x);
    return dpi_x;
}

UiEmbedMessengerRef UiEmbedPluginRegistrarGetMessenger(UiEmbedPluginRegistrarRef registrar)
{
    Trace("registrar_get_messenger registrar=%d plugin=%s", registrar->id, registrar->plugin_name.c_str());
    // Part of the registrar and valid just as long.
    return &registrar->messenger;
}

} // extern "C"
