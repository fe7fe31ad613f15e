// The top-level window that starts the engine and shows its view.
#ifndef PIRVE_HOST_ENGINE_WINDOW_H_
#define PIRVE_HOST_ENGINE_WINDOW_H_

#include <memory>

#include "embedding/engine_client.h"
#include "win32_window.h"

class EngineWindow : public Win32Window {
public:
    explicit EngineWindow(const EngineProject &project);
    ~EngineWindow() override;

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
    bool OnCreated() override;
    void OnDestroying() override;

private:
    EngineProject project_;
    std::unique_ptr<ViewController> view_controller_;
};

#endif // PIRVE_HOST_ENGINE_WINDOW_H_
