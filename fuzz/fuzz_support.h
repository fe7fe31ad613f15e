#pragma once

#include <QCoreApplication>
#include <QCoroTask>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>

namespace fuzzing {

// One application object for the whole run: Qt's network and path helpers
// expect one. Created on the first input.
inline QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        // Quiet, unless whoever looks into a finding asks for more.
        if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
            qputenv("QT_LOGGING_RULES", "*.debug=false");
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// Runs a task that never waits on the network to its end on the current
// thread: it may await other tasks, never sockets or timers.
template <typename T>
T finish(QCoro::Task<T> &&task)
{
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    bool done = false;
    [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                value = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    }();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// A finding that the sanitizers would not see: a broken promise of the code.
[[noreturn]] inline void broken(const char *what)
{
    fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

} // namespace fuzzing
