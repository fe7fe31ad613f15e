#pragma once

// Runs a coroutine to its end on a nested event loop and hands back its value
// or rethrows its failure. (QCoro::waitFor loses the failure of a task that
// throws and then waits forever.) A task that never ends stops the test with
// a message instead of hanging it.

#include "domain/app_error.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace testing {

inline constexpr std::chrono::seconds kTaskLimit{60};

template <typename T>
T wait(QCoro::Task<T> task, std::chrono::milliseconds limit = kTaskLimit)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};

    auto driver = [](QCoro::Task<T> task, QEventLoop &loop, bool &done, std::exception_ptr &failure,
                     auto &result) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = driver(std::move(task), loop, done, failure, result);
    if (!done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop,
                         [&] { qFatal("a task did not finish within %lld ms", qlonglong(limit.count())); });
        timer.start(limit);
        loop.exec();
    }
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// The text form of the AppError that `call` threw, or "" when it returned.
template <typename F>
QString failureOf(F &&call)
{
    try {
        call();
    } catch (const AppError &error) {
        return error.text();
    }
    return QString();
}

} // namespace testing
