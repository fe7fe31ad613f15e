// A DPI-aware top-level window that hosts one child content window.
#ifndef PIRVE_HOST_WIN32_WINDOW_H_
#define PIRVE_HOST_WIN32_WINDOW_H_

#include <windows.h>

#include <string>

class Win32Window {
public:
    // Logical units (96 DPI).
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the native window, hidden, scaled to the DPI of the monitor
    // that holds `origin`. False when the window cannot be created or when
    // OnCreated fails.
    bool Open(const std::wstring &title, const Point &origin, const Size &size);
    // Shows the window normally; tells whether it was visible before.
    bool Show();
    void Close();

    // Re-parents `content` into this window and makes it fill the client area.
    void SetContent(HWND content);
    void SetQuitOnDestroy(bool quit_on_destroy);
    RECT ClientArea();
    HWND GetHandle() const { return window_handle_; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    virtual bool OnCreated();
    virtual void OnDestroying();

private:
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    static Win32Window *FromHandle(HWND window);
    static void UpdateTheme(HWND window);

    HWND window_handle_ = nullptr;
    HWND child_content_ = nullptr;
    bool quit_on_destroy_ = false;
};

#endif // PIRVE_HOST_WIN32_WINDOW_H_
