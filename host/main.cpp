// <windows.h> first: the other Windows headers rely on it.
#include <windows.h>

#include <objbase.h>

#include <cstdlib>

#include "embedding/engine_client.h"
#include "engine_window.h"
#include "utils.h"

int APIENTRY wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, wchar_t * /*command_line*/, int /*show*/)
{
    // Output reaches the terminal the program was started from; a debugger
    // session with no terminal gets a console of its own.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        CreateAndAttachConsole();

    // The plug-ins and the engine's platform services use COM on this thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project(L"data");
    project.set_entry_point_arguments(GetCommandLineArguments());

    EngineWindow window(project);
    if (!window.Open(L"Pirve", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720}))
        return EXIT_FAILURE;
    window.SetQuitOnDestroy(true);

    MSG message;
    // GetMessageW answers -1 on failure; that must end the loop, not spin it.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return EXIT_SUCCESS;
}
