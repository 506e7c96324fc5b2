#pragma once

#include <QCoroTask>
#include <chrono>
#include <exception>

#include "platform/async/abort_signal.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/detached.h"

namespace async {

namespace detail {

template <typename T>
QCoro::Task<> settleInto(QCoro::Task<T> work, Completer<T> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
            done.complete();
        } else {
            done.complete(co_await work);
        }
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

}  // namespace detail

// Awaits `work` or the limit, whichever comes first. When the limit wins the call fails with
// `onLimit` and `abort` fires, so the work gives back what it holds (a pooled connection) instead
// of running on unseen; whatever the work ends with afterwards is dropped.
template <typename T>
QCoro::Task<T> withinLimit(QCoro::Task<T> work, std::chrono::milliseconds limit, AbortSignal abort,
                           std::exception_ptr onLimit, Clock& clock = Clock::system()) {
    Completer<T> outcome;
    auto settling = detail::settleInto(std::move(work), outcome);
    launchDetached(std::move(settling));
    auto expire = [outcome, abort, onLimit]() mutable {
        outcome.completeError(onLimit);
        abort.abort();
    };
    Subscription timer = clock.after(limit, std::move(expire));
    co_return co_await outcome.future();
}

}  // namespace async
