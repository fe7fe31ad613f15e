/*
 * Wraps the embedding's C handles in C++ objects. The ViewController constructor turns a project's
 * paths and arguments into engine properties, creates the engine and then the view, and wraps the
 * engine handle it reads back from the controller. Only the controller handle is destroyed here,
 * and the engine goes with it, so an Engine must not be used after its ViewController.
 */
#include "embedding/engine_client.h"

#include <iostream>

EngineProject::EngineProject(const std::wstring &data_folder)
    : assets_path_(data_folder + L"\\ui_assets"),
      icu_data_path_(data_folder + L"\\icudtl.dat"),
      app_library_path_(data_folder + L"\\app.so")
{}

UiEmbedPluginRegistrarRef Engine::GetRegistrarForPlugin(const std::string &plugin_name)
{
    return UiEmbedEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

void Engine::ReloadSystemFonts() { UiEmbedEngineReloadSystemFonts(engine_); }

void Engine::SetNextFrameCallback(std::function<void()> callback)
{
    next_frame_callback_ = std::move(callback);
    // `this` is the user data, so the Engine must stay at its address until the frame arrives.
    UiEmbedEngineSetNextFrameCallback(engine_, &Engine::OnNextFrame, this);
}

void Engine::OnNextFrame(void *user_data)
{
    auto *self = static_cast<Engine *>(user_data);
    // Moved out first: the callback may set the next one.
    std::function<void()> callback = std::move(self->next_frame_callback_);
    // A moved-from function has no guaranteed state, so it is emptied explicitly.
    self->next_frame_callback_ = nullptr;
    if (callback)
        callback();
}

ViewController::ViewController(int width, int height, const EngineProject &project)
{
    // Holds pointers into the project's strings, not copies.
    std::vector<const char *> argv;
    argv.reserve(project.entry_point_arguments().size());
    for (const std::string &argument : project.entry_point_arguments())
        argv.push_back(argument.c_str());

    UiEmbedEngineProperties properties{};
    properties.assets_path = project.assets_path().c_str();
    properties.icu_data_path = project.icu_data_path().c_str();
    properties.app_library_path = project.app_library_path().c_str();
    properties.entry_point = nullptr;
    properties.entry_point_argc = static_cast<int>(argv.size());
    properties.entry_point_argv = argv.empty() ? nullptr : argv.data();

    UiEmbedEngineRef engine = UiEmbedEngineCreate(&properties);
    if (engine)
        controller_ = UiEmbedViewControllerCreate(width, height, engine);
    // Creating the controller takes the engine even when it fails, so there is nothing to destroy
    // on this path.
    if (!controller_) {
        std::cerr << "Failed to create view controller." << std::endl;
        return;
    }
    if (UiEmbedEngineRef owned = UiEmbedViewControllerGetEngine(controller_))
        engine_ = std::make_unique<Engine>(owned);
}

ViewController::~ViewController()
{
    // Runs before `engine_` is destroyed, so the callback's user data outlives the native engine.
    if (controller_)
        UiEmbedViewControllerDestroy(controller_);
}

HWND ViewController::view() const
{
    if (!controller_)
        return nullptr;
    UiEmbedViewRef view = UiEmbedViewControllerGetView(controller_);
    return view ? UiEmbedViewGetHwnd(view) : nullptr;
}

void ViewController::ForceRedraw()
{
    if (controller_)
        UiEmbedViewControllerForceRedraw(controller_);
}

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // An empty return means the caller must handle the message itself; a consumed message may well
    // return 0.
    LRESULT result = 0;
    if (controller_
        && UiEmbedViewControllerHandleTopLevelMessage(controller_, window, message, wparam, lparam, &result))
        return result;
    return std::nullopt;
}
