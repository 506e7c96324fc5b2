#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A one-shot result that coroutines can await, completed from outside (a dialog closing,
// a signal, a reply). Waiters resume from the event loop, never inside complete().
template <typename T = void>
class Completer {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    // Holds a plain pointer: GCC 12 mishandles class temporaries with destructors in co_await.
    struct Awaiter {
        State* state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

public:
    Completer() : state_(std::make_shared<State>()) {}

    bool isCompleted() const { return state_->done; }

    template <typename U = T>
    requires(!std::is_void_v<U>) void complete(U value) {
        if (state_->done) return;
        state_->value = std::move(value);
        finish();
    }

    template <typename U = T>
    requires std::is_void_v<U>
    void complete() {
        if (state_->done) return;
        state_->value = std::monostate{};
        finish();
    }

    void completeError(std::exception_ptr error) {
        if (state_->done) return;
        state_->error = std::move(error);
        finish();
    }

    // Any number of coroutines may await the same completer.
    QCoro::Task<T> future() const {
        auto state = state_;
        co_await Awaiter{state.get()};
        if (state->error) std::rethrow_exception(state->error);
        // As const: QCoro would move out of a plain lvalue, leaving nothing for the next waiter.
        if constexpr (!std::is_void_v<T>) co_return std::as_const(*state->value);
    }

private:
    void finish() {
        state_->done = true;
        auto waiters = std::move(state_->waiters);
        state_->waiters.clear();
        for (auto h : waiters) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<State> state_;
};
