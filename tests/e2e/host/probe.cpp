// Looks at and pokes the host from another Windows process, the way the
// system or a user would, and prints what it finds as key=value lines.
//
//   host_probe window                 the host window's state
//   host_probe post 0xNNNN            posts that message to the host window
//   host_probe resize W H             resizes the host window (physical pixels)
//   host_probe resources EXE          version, icon group and manifest of EXE
//   host_probe launch EXE TAIL        runs EXE with the command line "EXE" TAIL,
//                                     where \uXXXX in TAIL is that UTF-16 unit,
//                                     and prints its exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Must equal kWindowClassName in host/win32_window.cpp, or the host is never found.
constexpr wchar_t kHostClass[] = L"PIRVE_HOST_WINDOW";

// With length -1 the text is zero-terminated and the size includes that zero, which is dropped at
// the end: L"ab" converts to 3 bytes and returns 2. Invalid UTF-16 turns into replacement
// characters here, while the host's own conversion returns an empty string.
std::string Utf8(const wchar_t* text, int length = -1) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    if (length < 0 && !result.empty())
        result.pop_back();
    return result;
}

// Ends the whole process with code 2 when the host has no window, so callers need no null check
// and a test can tell this from a failed command, which gives 1.
HWND HostWindow() {
    HWND window = FindWindowW(kHostClass, nullptr);
    if (!window) {
        std::printf("window=none\n");
        std::exit(2);
    }
    return window;
}

int Window() {
    HWND window = HostWindow();
    wchar_t title[256] = L"";
    GetWindowTextW(window, title, 256);
    WINDOWPLACEMENT placement{};
    // GetWindowPlacement requires the length to be filled in beforehand.
    placement.length = sizeof(placement);
    GetWindowPlacement(window, &placement);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    RECT client{};
    GetClientRect(window, &client);

    std::printf("title=%s\n", Utf8(title).c_str());
    std::printf("visible=%d\n", IsWindowVisible(window) ? 1 : 0);
    std::printf("show_cmd=%u\n", placement.showCmd);
    // WS_OVERLAPPEDWINDOW is a set of several style bits. Comparing with the full mask demands all
    // of them; a nonzero test would accept a window with only a caption.
    std::printf("overlapped_window_style=%d\n", (style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW ? 1 : 0);
    std::printf("class_style=0x%lx\n", static_cast<unsigned long>(GetClassLongPtrW(window, GCL_STYLE)));
    std::printf("client=%ldx%ld\n", client.right - client.left, client.bottom - client.top);

    // Takes the child at the top of the Z order, which is the content as long as the host has one
    // direct child.
    HWND content = GetWindow(window, GW_CHILD);
    if (!content) {
        std::printf("content=none\n");
        return 0;
    }
    RECT frame{};
    // GetWindowRect answers in screen coordinates, so the corner is moved into the host's client
    // area. Content that fills an 800 by 600 client area prints as 800x600+0+0.
    GetWindowRect(content, &frame);
    POINT origin{frame.left, frame.top};
    ScreenToClient(window, &origin);
    const bool child = (GetWindowLongW(content, GWL_STYLE) & WS_CHILD) != 0;
    std::printf("content=%ldx%ld+%ld+%ld child=%d\n", frame.right - frame.left, frame.bottom - frame.top, origin.x,
                origin.y, child ? 1 : 0);

    GUITHREADINFO gui{};
    gui.cbSize = sizeof(gui);
    // Asks about the host's own GUI thread, because GetFocus would only see the focus of the
    // calling thread. If the query fails, no focus line is printed.
    if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui))
        // An engine may pass the focus on to a window of its own inside the
        // view; it is still the content's.
        std::printf("focus=%s\n", gui.hwndFocus == content || IsChild(content, gui.hwndFocus) ? "content"
                                   : gui.hwndFocus                                          ? "other"
                                                                                            : "none");
    return 0;
}

// Base 0 lets the prefix choose the number's form: 0x0320 and 800 are the same message. Success
// means the message was queued, not that the host has handled it yet.
int Post(const wchar_t* message) {
    const UINT id = static_cast<UINT>(std::wcstoul(message, nullptr, 0));
    return PostMessageW(HostWindow(), id, 0, 0) ? 0 : 1;
}

// The size is that of the whole window with its frame, so the client area reported by the window
// command comes out smaller.
int Resize(const wchar_t* width, const wchar_t* height) {
    return SetWindowPos(HostWindow(), nullptr, 0, 0, _wtoi(width), _wtoi(height),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
}

// Returns 1 when the version block or the image cannot be read. Anything missing inside them shows
// only in the printed lines.
int Resources(const wchar_t* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<char> info(size);
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, info.data())) {
        std::printf("version=none\n");
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size)) {
        // Each DWORD packs two 16-bit parts, the higher first: 0x00010002 and 0x00030004 print as
        // 1.2.3.4.
        std::printf("file_version=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                    HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        std::printf("product_version=%u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
                    LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                    LOWORD(fixed->dwProductVersionLS));
    }
    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    UINT translation_size = 0;
    // The strings are filed under a language and code page, so this table has to be read first.
    // Only its first entry is used, and the size check makes sure that there is one.
    if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                       &translation_size) &&
        translation_size >= sizeof(Translation)) {
        for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
                                    L"ProductName", L"ProductVersion"}) {
            wchar_t query[128];
            std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                          translation->code_page, name);
            wchar_t* value = nullptr;
            UINT value_size = 0;
            if (VerQueryValueW(info.data(), query, reinterpret_cast<void**>(&value), &value_size))
                std::printf("%s=%s\n", Utf8(name).c_str(), Utf8(value).c_str());
        }
    }

    // Maps the file for its resources only; none of its code runs.
    HMODULE image = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!image) {
        std::printf("image=none\n");
        return 1;
    }
    std::printf("icon_group_101=%d\n", FindResourceW(image, MAKEINTRESOURCEW(101), RT_GROUP_ICON) ? 1 : 0);
    // Goes further than the lookup above: the group may be present while no usable 32 by 32 icon
    // can be made from it.
    HANDLE icon = LoadImageW(image, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, 0);
    std::printf("icon_101_loads=%d\n", icon ? 1 : 0);
    if (HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
        // The text lies inside the mapped image and has no terminating zero, so it is printed by
        // its size and before FreeLibrary.
        const char* text = static_cast<const char*>(LockResource(LoadResource(image, manifest)));
        std::printf("manifest<<\n%.*s\n>>\n", static_cast<int>(SizeofResource(image, manifest)), text);
    }
    FreeLibrary(image);
    return 0;
}

std::wstring Unescape(const wchar_t* text) {
    std::wstring out;
    for (const wchar_t* p = text; *p; ++p) {
        if (p[0] == L'\\' && p[1] == L'u' && std::wcslen(p) >= 6) {
            out += static_cast<wchar_t>(std::wcstoul(std::wstring(p + 2, 4).c_str(), nullptr, 16));
            // With the loop's own step this skips all six characters of the escape.
            p += 5;
        } else {
            out += *p;
        }
    }
    return out;
}

// The program path is quoted so that spaces do not split it. The tail is appended as it is, so any
// quotes its arguments need must already be in it.
int Launch(const wchar_t* exe, const wchar_t* tail) {
    std::wstring command_line = L"\"" + std::wstring(exe) + L"\" " + Unescape(tail);
    // Started from another folder: the host must find its files beside itself.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it.
    // Inheritable handles go to the host too.
    if (!CreateProcessW(exe, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, temp, &startup, &process)) {
        std::printf("launch_error=%lu\n", GetLastError());
        return 1;
    }
    CloseHandle(process.hThread);
    std::printf("pid=%lu\n", process.dwProcessId);
    // Flushed before the wait, which has no time limit, so a test reading through a pipe learns
    // the process id while the host still runs.
    std::fflush(stdout);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    std::printf("exit_code=%lu\n", exit_code);
    // The host's exit code is only printed; 0 here means that it was started and has ended,
    // however it ended.
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using SetAwareness = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    // Set before any window is touched, so that sizes are physical pixels and not values scaled
    // for a DPI-unaware process. Looked up at run time because older Windows lacks the function.
    if (auto set = reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
        set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    // Each command needs its exact number of arguments; anything else falls through to the usage
    // text and code 64.
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"window" && argc == 2)
        return Window();
    if (command == L"post" && argc == 3)
        return Post(argv[2]);
    if (command == L"resize" && argc == 4)
        return Resize(argv[2], argv[3]);
    if (command == L"resources" && argc == 3)
        return Resources(argv[2]);
    if (command == L"launch" && argc == 4)
        return Launch(argv[2], argv[3]);
    std::fprintf(stderr, "usage: host_probe window | post MSG | resize W H | resources EXE | launch EXE TAIL\n");
    return 64;
}
