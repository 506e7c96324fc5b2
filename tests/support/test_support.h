#pragma once

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace testing_support {

// Runs a task to completion on a nested event loop and rethrows its failure
// (QCoro::waitFor would hang on a failing task).
template <typename T>
T run(QCoro::Task<T>&& task) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, std::optional<Stored>& out, std::exception_ptr& err,
                      bool& finished) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                out = true;
            } else {
                out = co_await t;
            }
        } catch (...) {
            err = std::current_exception();
        }
        finished = true;
    };
    auto running = wrapper(std::move(task), result, error, done);
    QEventLoop loop;
    while (!done) loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until `done` holds or the bound passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

QString readFile(const QString& path);

}  // namespace testing_support
