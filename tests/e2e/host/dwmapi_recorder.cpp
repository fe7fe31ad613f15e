// Takes the place of dwmapi.dll in a test copy of the host and records every
// DwmSetWindowAttribute call in "dwmapi.log" beside itself. Wine's own
// dwmapi answers S_OK without doing anything, so the call is only visible here.
// The other functions the engine's DLLs import answer as on a desktop
// without composition effects.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HMODULE g_module = nullptr;

std::wstring LogPath() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(g_module, path, MAX_PATH * 4);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/")) + L"\\dwmapi.log";
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

extern "C" HRESULT WINAPI DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID data, DWORD size) {
    wchar_t class_name[64] = L"";
    GetClassNameW(window, class_name, 64);
    if (FILE* file = _wfopen(LogPath().c_str(), L"ab")) {
        std::fprintf(file, "DwmSetWindowAttribute class=%ls attribute=%lu size=%lu", class_name, attribute, size);
        if (size == sizeof(BOOL) && data)
            std::fprintf(file, " value=%d", *static_cast<const BOOL*>(data));
        std::fprintf(file, "\n");
        std::fclose(file);
    }
    return S_OK;
}

extern "C" HRESULT WINAPI DwmGetWindowAttribute(HWND, DWORD, PVOID, DWORD) {
    return E_NOTIMPL;
}

extern "C" HRESULT WINAPI DwmEnableBlurBehindWindow(HWND, const void*) {
    return S_OK;
}

extern "C" BOOL WINAPI DwmDefWindowProc(HWND, UINT, WPARAM, LPARAM, LRESULT*) {
    return FALSE;
}

extern "C" HRESULT WINAPI DwmExtendFrameIntoClientArea(HWND, const void*) {
    return S_OK;
}
