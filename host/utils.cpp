/*
 * Helpers for a Windows GUI process: one gives it a console, the others turn its UTF-16 command
 * line into UTF-8. GetCommandLineArguments converts each argument through Utf8FromUtf16, so both
 * share its rules for bad text.
 */
#include "utils.h"

// <windows.h> first: the other Windows headers rely on it.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>

#include "embedding/ui_embedding.h"

void CreateAndAttachConsole()
{
    // Fails when the process already has a console; the streams then stay as they are.
    if (!AllocConsole())
        return;
    FILE *reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    UiEmbedResyncOutputStreams();
}

std::string Utf8FromUtf16(const wchar_t *utf16_string)
{
    if (utf16_string == nullptr)
        return std::string();
    // Counts the terminating zero: 1 is the empty text, 0 invalid UTF-16.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16_string, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    // The second call gets the length without the zero: L"ab" gives size 3 and a string of 2
    // bytes.
    std::string utf8_string(static_cast<size_t>(size - 1), '\0');
    const int converted =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16_string, static_cast<int>(std::wcslen(utf16_string)),
                            utf8_string.data(), size - 1, nullptr, nullptr);
    if (converted == 0)
        return std::string();
    return utf8_string;
}

std::vector<std::string> GetCommandLineArguments()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return std::vector<std::string>();

    std::vector<std::string> arguments;
    // An argument that is not valid UTF-16 becomes an empty string, so those after it keep their
    // positions.
    for (int i = 1; i < argc; ++i)
        arguments.push_back(Utf8FromUtf16(argv[i]));
    LocalFree(argv);
    return arguments;
}
