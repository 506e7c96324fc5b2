#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace testing_support {

// How long run() waits before it fails the test instead of hanging it.
inline constexpr std::chrono::seconds kRunBound{120};

// Runs a task to completion on a nested event loop and rethrows its failure (QCoro::waitFor would
// hang on a failing task). A task still running after `bound` fails with std::runtime_error; it
// keeps running, and whatever it ends with is dropped.
template <typename T>
T run(QCoro::Task<T>&& task, std::chrono::milliseconds bound = kRunBound) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        std::optional<Stored> result;
        std::exception_ptr error;
        bool done = false;
    };
    auto state = std::make_shared<State>();  // shared: the task may outlive this call
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                s->result = true;
            } else {
                s->result = co_await t;
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    auto running = wrapper(std::move(task), state);
    QDeadlineTimer deadline(bound);
    QTimer wake;  // processEvents below sleeps until an event comes; this one comes at the deadline
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    while (!state->done && !deadline.hasExpired()) {
        // A timer may fire a little early: arm it again for what is left.
        if (!wake.isActive()) wake.start(std::max<qint64>(1, deadline.remainingTime()));
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    if (!state->done)
        throw std::runtime_error("run: the task did not finish within " + std::to_string(bound.count()) +
                                 " ms");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

// Spins the event loop until `done` holds or the bound passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

QString readFile(const QString& path);

}  // namespace testing_support
