// The embedding's trace: one line per call it receives, appended to
// embedding.log beside the embedding's DLL when the environment sets
// UIEMBED_TRACE=1; nothing otherwise. Lines never hold message contents.
#ifndef PIRVE_HOST_ENGINE_TRACE_H_
#define PIRVE_HOST_ENGINE_TRACE_H_

#include <string>

void Trace(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Utf8(const wchar_t* text);

#endif  // PIRVE_HOST_ENGINE_TRACE_H_
