// The UI engine's desktop embedding on Qt: the application object, the app
// library data\app.so and its root window as a native child of the host's
// window. Qt's events run inside the host's own message loop: every Qt
// window, timer and socket of this thread is a Win32 window or a message
// for one, which the host's GetMessageW/DispatchMessageW hands to Qt's window
// procedures; no second loop and no thread of its own.
#include "embedding/embedding_common.h"

#include "embedding/app_entry.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct UiEmbedResponseHandle {
    UiEmbedAppReplyCallback reply;
    void *user_data;
};

struct NativeHandler {
    UiEmbedMessageCallback callback = nullptr;
    void *user_data = nullptr;
    UiEmbedMessenger *messenger = nullptr;
};

class FrameWatcher;

struct UiEmbedEngine : EmbeddingEngine {
    // QApplication keeps references to both for its lifetime.
    int argc = 0;
    std::vector<std::string> arguments; // program path first, then the entry-point arguments
    std::vector<char *> argv;
    std::unique_ptr<QApplication> application;
    HMODULE app_library = nullptr;
    UiEmbedAppMainFunction app_main = nullptr;
    UiEmbedAppExitFunction app_exit = nullptr;
    QString fonts_folder;
    void *app = nullptr;
    UiEmbedAppServices services{};
    std::map<std::string, NativeHandler> handlers;
    std::unique_ptr<FrameWatcher> frame_watcher;
    QPointer<QWidget> root;
    std::unique_ptr<QWindow> view_window; // Qt's handle on the view the root lives in
};

namespace {

constexpr wchar_t kViewClassName[] = L"UIEMBED_QT_VIEW";

int g_next_engine_id = 1;

void RunNextFrameCallback(UiEmbedEngine *engine);

} // namespace

// Counts the root window's paints: a frame is a paint of the app's root,
// whether it went to the screen or (while the host's window is still
// hidden and Windows paints nothing) into an image.
class FrameWatcher : public QObject {
public:
    explicit FrameWatcher(UiEmbedEngine *engine) : engine_(engine) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched == engine_->root) {
            // The callback runs once the paint has finished and was flushed.
            UiEmbedEngine *engine = engine_;
            QMetaObject::invokeMethod(
                this, [engine]() { RunNextFrameCallback(engine); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    UiEmbedEngine *engine_;
};

namespace {

void RunNextFrameCallback(UiEmbedEngine *engine)
{
    FrameProduced(engine, engine->root ? GetAncestor(reinterpret_cast<HWND>(engine->root->winId()), GA_ROOT) : nullptr);
}

// The app's requests to native code. Delivered from the event loop, so a
// plug-in registered after the app started still receives the app's first
// requests, and the app never runs inside its own send.
bool SendFromApp(void *context, const char *channel, const uint8_t *message, size_t message_size,
                 UiEmbedAppReplyCallback reply, void *user_data)
{
    auto *engine = static_cast<UiEmbedEngine *>(context);
    std::string name(channel);
    std::vector<uint8_t> bytes(message, message + message_size);
    QMetaObject::invokeMethod(
        engine->application.get(),
        [engine, name, bytes = std::move(bytes), reply, user_data]() {
            auto handler = engine->handlers.find(name);
            if (handler == engine->handlers.end() || !handler->second.callback) {
                Trace("app_message channel=%s handled=0", name.c_str());
                reply(nullptr, 0, user_data);
                return;
            }
            Trace("app_message channel=%s handled=1 size=%zu", name.c_str(), bytes.size());
            auto *response = new UiEmbedResponseHandle{reply, user_data};
            handler->second.callback(handler->second.messenger, name.c_str(), bytes.data(), bytes.size(), response,
                                     handler->second.user_data);
        },
        Qt::QueuedConnection);
    return true;
}

void LoadFonts(const QString &folder)
{
    const QDir fonts(folder);
    for (const QString &file : fonts.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(file));
}

// Sizes the root to fill the view, through Qt so that its idea of the
// geometry is the window's own. Qt's geometry is in device-independent
// pixels, the view's in physical ones.
void FitRoot(QWidget *root, int width, int height)
{
    QWindow *window = root->windowHandle();
    const qreal ratio = window ? window->devicePixelRatio() : 1.0;
    root->setGeometry(0, 0, qRound(width / ratio), qRound(height / ratio));
}

// The view: a plain child window the host adopts; the app's root lives
// inside it and follows its size. The keyboard focus it receives goes on to
// the root.
LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto *controller = reinterpret_cast<UiEmbedViewController *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    QWidget *root = controller && controller->engine->root ? controller->engine->root.data() : nullptr;
    switch (message) {
    case WM_SIZE:
        if (root)
            FitRoot(root, LOWORD(lparam), HIWORD(lparam));
        return 0;
    case WM_SETFOCUS:
        if (root)
            SetFocus(reinterpret_cast<HWND>(root->winId()));
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool StartApp(UiEmbedViewController *controller, int width, int height)
{
    UiEmbedEngine *engine = controller->engine;
    // The first argument is the program's path, Qt's and not the app's.
    TraceEntryPoint(engine->id, std::span<const std::string>(engine->arguments).subspan(1));
    engine->services.context = engine;
    engine->services.send_with_reply = &SendFromApp;
    void *root_window = nullptr;
    engine->app = engine->app_main(&engine->services, &root_window);
    if (!engine->app || !root_window)
        return false;

    QWidget *root = static_cast<QWidget *>(root_window);
    engine->root = root;
    engine->frame_watcher = std::make_unique<FrameWatcher>(engine);
    root->installEventFilter(engine->frame_watcher.get());
    // The root becomes a native child of the view: Qt then sizes, paints and
    // delivers input to it like any window of its own.
    root->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    root->setAttribute(Qt::WA_NativeWindow);
    root->createWinId();
    engine->view_window.reset(QWindow::fromWinId(reinterpret_cast<WId>(controller->view.window)));
    root->windowHandle()->setParent(engine->view_window.get());
    FitRoot(root, width, height);
    root->show();
    return true;
}

} // namespace

EmbeddingEngine &SharedPart(UiEmbedEngine *engine) { return *engine; }

void DestroyEngine(UiEmbedEngine *engine)
{
    Trace("engine_destroy engine=%d", engine->id);
    if (engine->app && engine->app_exit)
        engine->app_exit(engine->app);
    engine->app = nullptr;
    engine->frame_watcher.reset();
    engine->view_window.reset();
    // The app library stays loaded: Qt keeps pointers into it (meta-objects,
    // plug-in factories) until the process ends.
    engine->application.reset();
    delete engine;
}

// Traced only on request: a user's installation writes nothing.
bool TraceEnabled()
{
    static const bool enabled = [] {
        const char *setting = std::getenv("UIEMBED_TRACE");
        return setting && std::strcmp(setting, "1") == 0;
    }();
    return enabled;
}

extern "C" {

UiEmbedEngineRef UiEmbedEngineCreate(const UiEmbedEngineProperties *properties)
{
    TraceEngineCreate(properties);
    if (QCoreApplication::instance()) {
        // One application object per process: a second engine has none.
        Trace("engine_create_failed reason=second_engine");
        return nullptr;
    }
    const std::wstring app_path = Resolve(properties->app_library_path);
    // The standard search order: the app library's own dependencies (Qt,
    // OpenSSL) sit beside the program, not beside the library.
    HMODULE library = LoadLibraryW(app_path.c_str());
    if (!library) {
        Trace("engine_create_failed missing=%s error=%lu", Utf8(app_path.c_str()).c_str(), GetLastError());
        return nullptr;
    }
    const char *entry_name = properties->entry_point ? properties->entry_point : UI_EMBED_APP_DEFAULT_ENTRY_POINT;
    auto app_main =
        reinterpret_cast<UiEmbedAppMainFunction>(reinterpret_cast<void *>(GetProcAddress(library, entry_name)));
    auto app_exit =
        reinterpret_cast<UiEmbedAppExitFunction>(reinterpret_cast<void *>(GetProcAddress(library, UI_EMBED_APP_EXIT)));
    if (!app_main || !app_exit) {
        Trace("engine_create_failed reason=no_entry_point name=%s", entry_name);
        FreeLibrary(library);
        return nullptr;
    }

    auto *engine = new UiEmbedEngine{};
    engine->id = g_next_engine_id++;
    engine->app_library = library;
    engine->app_main = app_main;
    engine->app_exit = app_exit;
    // Qt takes the first argument for the program.
    engine->arguments.push_back(Utf8(ModulePath(nullptr).c_str()));
    for (int i = 0; i < properties->entry_point_argc; ++i)
        engine->arguments.emplace_back(properties->entry_point_argv[i] ? properties->entry_point_argv[i] : "");
    for (std::string &argument : engine->arguments)
        engine->argv.push_back(argument.data());
    engine->argv.push_back(nullptr);
    engine->argc = static_cast<int>(engine->arguments.size());
    engine->application = std::make_unique<QApplication>(engine->argc, engine->argv.data());
    engine->fonts_folder = QString::fromStdWString(Resolve(properties->assets_path) + L"\\fonts");
    LoadFonts(engine->fonts_folder);
    Trace("engine_created engine=%d", engine->id);
    return engine;
}

void UiEmbedEngineReloadSystemFonts(UiEmbedEngineRef engine)
{
    Trace("reload_system_fonts engine=%d", engine->id);
    // Dropping the application fonts makes Qt read the system's fonts anew;
    // ours come back from data\ right after.
    QFontDatabase::removeAllApplicationFonts();
    LoadFonts(engine->fonts_folder);
    if (engine->root)
        engine->root->update();
}

UiEmbedViewControllerRef UiEmbedViewControllerCreate(int width, int height, UiEmbedEngineRef engine)
{
    Trace("view_controller_create width=%d height=%d engine=%d", width, height, engine ? engine->id : 0);
    if (!engine)
        return nullptr;
    UiEmbedViewController *controller = NewViewController(
        engine, kViewClassName, ViewProc, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, width, height);
    if (!controller)
        return nullptr;
    if (!StartApp(controller, width, height)) {
        Trace("view_controller_create_failed reason=app");
        SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
        DestroyWindow(controller->view.window);
        DestroyEngine(engine);
        delete controller;
        return nullptr;
    }
    Trace("view_controller_created controller=%d engine=%d", controller->id, engine->id);
    return controller;
}

void UiEmbedViewControllerDestroy(UiEmbedViewControllerRef controller)
{
    Trace("view_controller_destroy controller=%d", controller->id);
    HWND view = controller->view.window;
    if (view && IsWindow(view))
        SetWindowLongPtrW(view, GWLP_USERDATA, 0);
    // The app and its windows go first, then the view that held them.
    DestroyEngine(controller->engine);
    if (view && IsWindow(view))
        DestroyWindow(view);
    delete controller;
}

void UiEmbedViewControllerForceRedraw(UiEmbedViewControllerRef controller)
{
    Trace("force_redraw controller=%d", controller->id);
    UiEmbedEngine *engine = controller->engine;
    // From the loop, as any frame: on the screen when Windows paints the
    // view, else (the host's window still hidden) into an image, which
    // runs the same paint code.
    QMetaObject::invokeMethod(
        engine->application.get(),
        [engine]() {
            QWidget *root = engine->root;
            if (!root)
                return;
            QWindow *window = root->windowHandle();
            if (window && window->isExposed())
                root->repaint();
            else
                root->grab();
        },
        Qt::QueuedConnection);
}

bool UiEmbedViewControllerHandleTopLevelMessage(UiEmbedViewControllerRef controller, HWND, UINT message, WPARAM, LPARAM,
                                                LRESULT *)
{
    Trace("top_level_message controller=%d message=0x%04x consumed=0", controller->id, message);
    // Qt's windows get their own messages; the host's top-level window
    // carries nothing the app needs.
    return false;
}

void UiEmbedResyncOutputStreams(void)
{
    Trace("resync_output_streams");
    // The C streams were reopened on the new console; the C++ ones follow.
    std::ios::sync_with_stdio(true);
    std::cout.clear();
    std::cerr.clear();
}

// The app installs no handlers of its own: a message from native code has
// nobody to reach.
bool UiEmbedMessengerSend(UiEmbedMessengerRef messenger, const char *channel, const uint8_t *, size_t message_size)
{
    Trace("messenger_send registrar=%d channel=%s size=%zu", messenger->registrar->id, channel, message_size);
    return false;
}

bool UiEmbedMessengerSendWithReply(UiEmbedMessengerRef messenger, const char *channel, const uint8_t *,
                                   size_t message_size, UiEmbedReplyCallback, void *)
{
    Trace("messenger_send_with_reply registrar=%d channel=%s size=%zu", messenger->registrar->id, channel,
          message_size);
    return false;
}

void UiEmbedMessengerSetCallback(UiEmbedMessengerRef messenger, const char *channel, UiEmbedMessageCallback callback,
                                 void *user_data)
{
    Trace("messenger_set_callback registrar=%d plugin=%s channel=%s", messenger->registrar->id,
          messenger->registrar->plugin_name.c_str(), channel);
    UiEmbedEngine *engine = messenger->registrar->engine;
    if (callback)
        engine->handlers[channel] = NativeHandler{callback, user_data, messenger};
    else
        engine->handlers.erase(channel);
}

void UiEmbedMessengerSendResponse(UiEmbedMessengerRef messenger, UiEmbedResponseHandleRef response_handle,
                                  const uint8_t *data, size_t data_size)
{
    Trace("messenger_send_response registrar=%d size=%zu", messenger->registrar->id, data_size);
    if (!response_handle)
        return;
    std::unique_ptr<UiEmbedResponseHandle> handle(response_handle);
    // An empty answer declines; the app reads it as no native side.
    const bool answered = data != nullptr;
    std::vector<uint8_t> bytes = answered ? std::vector<uint8_t>(data, data + data_size) : std::vector<uint8_t>();
    QMetaObject::invokeMethod(
        messenger->registrar->engine->application.get(),
        [reply = handle->reply, user_data = handle->user_data, answered, bytes = std::move(bytes)]() {
            static const uint8_t kNothing = 0;
            reply(answered ? (bytes.empty() ? &kNothing : bytes.data()) : nullptr, bytes.size(), user_data);
        },
        Qt::QueuedConnection);
}

} // extern "C"
