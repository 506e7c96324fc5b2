#pragma once

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <chrono>
#include <functional>

// GCC 12 destroys some temporaries twice inside a co_await expression: a capturing lambda written
// inline as an argument, or a braced awaiter holding a shared_ptr. Name such values first, then
// co_await; awaiters hold plain pointers.

namespace async {

// Suspends the calling coroutine for the given time without blocking the event loop.
inline QCoro::Task<> delay(std::chrono::milliseconds ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Awaits a QFuture and rethrows a failure stored in it.
template <typename R>
QCoro::Task<R> awaitFuture(QFuture<R> future) {
    co_await future;
    if constexpr (std::is_void_v<R>) {
        future.waitForFinished();
    } else {
        co_return future.result();
    }
}

// Runs blocking work on the worker pool and resumes on the calling thread's loop.
template <typename F>
auto onWorker(F f) -> QCoro::Task<std::invoke_result_t<F>> {
    return awaitFuture(QtConcurrent::run(std::move(f)));
}

}  // namespace async
