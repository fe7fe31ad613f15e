#ifndef PIRVE_HOST_UTILS_H_
#define PIRVE_HOST_UTILS_H_

#include <string>
#include <vector>

// Opens a console of our own and points the C, C++ and embedding output
// streams at it.
void CreateAndAttachConsole();

// UTF-8 form of a zero-terminated UTF-16 text; empty for null or for text
// that is not valid UTF-16.
std::string Utf8FromUtf16(const wchar_t *utf16_string);

// The command-line arguments after the program name, in UTF-8.
std::vector<std::string> GetCommandLineArguments();

#endif // PIRVE_HOST_UTILS_H_
