/*
 * Formats a message into a fixed buffer and appends it to a log file. The switch and the path are
 * worked out on first use and kept. Utf8 makes wide text printable with %s.
 */
#include "engine/trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::wstring LogPath() {
    HMODULE module = nullptr;
    // This function's own address finds the module holding it, without raising its reference
    // count.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LogPath), &module);
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    std::wstring folder(path, length);
    const size_t slash = folder.find_last_of(L"\\/");
    // A failed lookup leaves the folder empty, which falls back to the current directory.
    return (slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash)) + L"\\embedding.log";
}

bool Enabled() {
    static const bool enabled = [] {
        const char* setting = std::getenv("UIEMBED_TRACE");
        return setting && std::strcmp(setting, "1") == 0;
    }();
    return enabled;
}

}  // namespace

void Trace(const char* format, ...) {
    if (!Enabled())
        return;
    static const std::wstring path = LogPath();
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 2047 bytes.
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    // Opened per line, so the trace survives however the process ends.
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

std::string Utf8(const wchar_t* text) {
    if (!text || !*text)
        return std::string();
    // The size counts the terminator: "abc" gives 4, and the result is resized to 3.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}
