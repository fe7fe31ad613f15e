/*
 * Ties a native top-level window to a C++ object and turns its messages into virtual calls. Open
 * passes `this` to CreateWindowExW, WndProc stores it in the window's user data on WM_NCCREATE,
 * and later messages go through it to HandleMessage, which a derived class can override. The
 * objects share one window class, registered by the first Open, and a count of live objects guards
 * its removal. SetContent needs an open window, so OnCreated is the earliest place for it.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "embedding/ui_embedding.h"
#include "resources/resource.h"

namespace {

// The test probe finds the host window by this name, so the two must change together.
constexpr wchar_t kWindowClassName[] = L"PIRVE_HOST_WINDOW";

// Older SDK headers lack the name of this attribute.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Counts Win32Window objects, whether or not they have a native window open.
int g_live_window_count = 0;
bool g_window_class_registered = false;

// `procedure` matters only on the call that registers the class. Later windows reuse it and are
// told apart by the object in their user data.
const wchar_t *RegisteredWindowClass(WNDPROC procedure)
{
    if (!g_window_class_registered) {
        WNDCLASSW window_class{};
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = procedure;
        window_class.cbClsExtra = 0;
        window_class.cbWndExtra = 0;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // Without a brush Windows does not erase the client area, which the content window covers.
        window_class.hbrBackground = nullptr;
        window_class.lpszMenuName = nullptr;
        window_class.lpszClassName = kWindowClassName;
        RegisterClassW(&window_class);
        g_window_class_registered = true;
    }
    return kWindowClassName;
}

void UnregisterWindowClassIfUnused()
{
    if (g_live_window_count != 0 || !g_window_class_registered)
        return;
    UnregisterClassW(kWindowClassName, nullptr);
    g_window_class_registered = false;
}

// Drops the fraction: at 120 DPI the factor is 1.25, so 10 becomes 12.
int Scale(int value, double scale_factor) { return static_cast<int>(value * scale_factor); }

// Under the first per-monitor DPI awareness (Windows 10 1607) the caption and
// menus follow a DPI change only after this call; the second does it by
// itself. Windows before 1607 lacks the function, so it is looked up.
void EnableNonClientDpiScalingIfAvailable(HWND window)
{
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScalingFn = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
        reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user32);
}

} // namespace

Win32Window::Win32Window() { ++g_live_window_count; }

Win32Window::~Win32Window()
{
    // Lowered before Close, so the class check there no longer counts this object.
    --g_live_window_count;
    Close();
}

bool Win32Window::Open(const std::wstring &title, const Point &origin, const Size &size)
{
    // An object owns one native window at a time, so opening again destroys the previous one.
    Close();

    const wchar_t *window_class = RegisteredWindowClass(&Win32Window::WndProc);

    // The unscaled origin picks the monitor, whose DPI then scales position and size alike: at 144
    // DPI the factor is 1.5, and a width of 800 becomes 1200.
    const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const double scale_factor = UiEmbedGetDpiForMonitor(monitor) / 96.0;

    HWND window = CreateWindowExW(0, window_class, title.c_str(), WS_OVERLAPPEDWINDOW, Scale(origin.x, scale_factor),
                                  Scale(origin.y, scale_factor), Scale(size.width, scale_factor),
                                  Scale(size.height, scale_factor), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;

    UpdateTheme(window);
    // WM_NCCREATE has already set window_handle_, so OnCreated can use it. If OnCreated returns
    // false, the window still exists until Close or the destructor.
    return OnCreated();
}

bool Win32Window::Show() { return ShowWindow(window_handle_, SW_SHOWNORMAL); }

void Win32Window::Close()
{
    // An override must bear repeated calls: this one comes even when no window is open, and
    // DestroyWindow below sends WM_DESTROY, which calls it again.
    OnDestroying();
    if (window_handle_) {
        DestroyWindow(window_handle_);
        window_handle_ = nullptr;
    }
    UnregisterWindowClassIfUnused();
}

void Win32Window::SetContent(HWND content)
{
    // Remembered so that WM_SIZE can resize the content and WM_ACTIVATE can give it the focus.
    child_content_ = content;
    SetParent(content, window_handle_);
    const RECT frame = ClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(child_content_);
}

void Win32Window::SetQuitOnDestroy(bool quit_on_destroy) { quit_on_destroy_ = quit_on_destroy; }

RECT Win32Window::ClientArea()
{
    RECT frame{};
    GetClientRect(window_handle_, &frame);
    return frame;
}

bool Win32Window::OnCreated() { return true; }

void Win32Window::OnDestroying() {}

Win32Window *Win32Window::FromHandle(HWND window)
{
    return reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    // The first message that carries the creation parameters. The handle is stored here because
    // HandleMessage runs for further messages before CreateWindowExW returns.
    if (message == WM_NCCREATE) {
        auto *create_struct = reinterpret_cast<CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create_struct->lpCreateParams));
        EnableNonClientDpiScalingIfAvailable(window);
        static_cast<Win32Window *>(create_struct->lpCreateParams)->window_handle_ = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // Messages sent before WM_NCCREATE find no object yet and get the default handling.
    if (Win32Window *self = FromHandle(window))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

// An override should pass on what it does not handle, or resizing, focus and teardown stop
// working. It must not throw: an exception leaving a noexcept function ends the process.
LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    switch (message) {
    case WM_DESTROY:
        window_handle_ = nullptr;
        OnDestroying();
        UnregisterWindowClassIfUnused();
        if (quit_on_destroy_)
            PostQuitMessage(0);
        return 0;

    case WM_DPICHANGED: {
        // The suggested rectangle is already in physical pixels for the new DPI, so it is not
        // scaled again. The size change brings a WM_SIZE, which refits the content.
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }

    case WM_SIZE: {
        if (child_content_) {
            const RECT frame = ClientArea();
            MoveWindow(child_content_, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    }

    case WM_ACTIVATE:
        // Keyboard input goes to the focused window, so the frame hands the focus on to its
        // content.
        if (child_content_)
            SetFocus(child_content_);
        return 0;

    case WM_DWMCOLORIZATIONCOLORCHANGED:
        UpdateTheme(window);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Window::UpdateTheme(HWND window)
{
    DWORD light_theme = 0;
    DWORD light_theme_size = sizeof(light_theme);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr,
                                        &light_theme, &light_theme_size);
    // Without a readable setting the title bar keeps its current look.
    if (status != ERROR_SUCCESS)
        return;
    // The setting says whether apps are light, the attribute whether the frame is dark: 0 becomes
    // TRUE, 1 becomes FALSE.
    const BOOL dark = light_theme == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}
