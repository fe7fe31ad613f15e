// A thin C++ layer over the embedding's C interface: the project the engine
// starts from, the engine, and the view controller that owns both the view
// and the engine.
#ifndef PIRVE_HOST_EMBEDDING_ENGINE_CLIENT_H_
#define PIRVE_HOST_EMBEDDING_ENGINE_CLIENT_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedding/ui_embedding.h"

class EngineProject {
public:
    // Paths inside `data_folder`, relative to the executable's folder.
    explicit EngineProject(const std::wstring &data_folder);

    const std::wstring &assets_path() const { return assets_path_; }
    const std::wstring &icu_data_path() const { return icu_data_path_; }
    const std::wstring &app_library_path() const { return app_library_path_; }

    void set_entry_point_arguments(std::vector<std::string> arguments)
    {
        entry_point_arguments_ = std::move(arguments);
    }
    const std::vector<std::string> &entry_point_arguments() const { return entry_point_arguments_; }

private:
    std::wstring assets_path_;
    std::wstring icu_data_path_;
    std::wstring app_library_path_;
    std::vector<std::string> entry_point_arguments_;
};

// The engine as owned by a view controller.
class Engine {
public:
    explicit Engine(UiEmbedEngineRef engine) : engine_(engine) {}
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    UiEmbedPluginRegistrarRef GetRegistrarForPlugin(const std::string &plugin_name);
    void ReloadSystemFonts();
    // Runs `callback` once after the next frame; replaces a callback that
    // has not run yet.
    void SetNextFrameCallback(std::function<void()> callback);

private:
    static void OnNextFrame(void *user_data);

    UiEmbedEngineRef engine_;
    std::function<void()> next_frame_callback_;
};

class ViewController {
public:
    // Starts the engine from `project` with a view of the given size. On
    // failure the controller holds neither engine nor view.
    ViewController(int width, int height, const EngineProject &project);
    ~ViewController();
    ViewController(const ViewController &) = delete;
    ViewController &operator=(const ViewController &) = delete;

    Engine *engine() { return engine_.get(); }
    // The view's native window, or null.
    HWND view() const;

    void ForceRedraw();
    // The result when the engine consumed the message.
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    UiEmbedViewControllerRef controller_ = nullptr;
    std::unique_ptr<Engine> engine_;
};

#endif // PIRVE_HOST_EMBEDDING_ENGINE_CLIENT_H_
