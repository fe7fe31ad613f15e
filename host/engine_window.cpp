#include "engine_window.h"

#include "native_plugins.h"

EngineWindow::EngineWindow(const EngineProject &project) : project_(project) {}

EngineWindow::~EngineWindow()
{
    // reset() lets go of the pointer before the controller is destroyed, so
    // messages that destroying the view sends here never reach a controller
    // half torn down.
    view_controller_.reset();
}

bool EngineWindow::OnCreated()
{
    if (!Win32Window::OnCreated())
        return false;

    const RECT frame = ClientArea();
    // Loads the app library and runs its entry point.
    view_controller_ = std::make_unique<ViewController>(frame.right - frame.left, frame.bottom - frame.top, project_);
    if (!view_controller_->engine() || !view_controller_->view())
        return false;

    RegisterNativePlugins(view_controller_->engine());
    SetContent(view_controller_->view());

    // Stays hidden until there is something to show, so the user never sees
    // an empty frame.
    view_controller_->engine()->SetNextFrameCallback([this]() { Show(); });
    view_controller_->ForceRedraw();
    return true;
}

void EngineWindow::OnDestroying()
{
    // Destroys the view and the engine, and with it the app library.
    view_controller_.reset();
    Win32Window::OnDestroying();
}

LRESULT EngineWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    if (view_controller_) {
        if (std::optional<LRESULT> result = view_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam))
            return *result;
    }

    switch (message) {
    case WM_FONTCHANGE:
        if (view_controller_ && view_controller_->engine())
            view_controller_->engine()->ReloadSystemFonts();
        break;
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}
