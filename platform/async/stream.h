/*
 * Carries values, errors and an end signal from producers to callbacks. Stream wraps a producer
 * function, which listen() calls with a guarded Sink; map() and where() build new streams that
 * listen to the old one. StreamController supplies a producer that registers the sink in shared
 * state, where add(), addError() and close() reach it. A listener ends when its Subscription is
 * cancelled or when onDone is called, and its guard drops whatever comes later.
 */
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/async/subscription.h"

// listen() wraps all three callbacks before a producer sees them, so map() and where() may call
// onData without checking for an empty one.
template <typename T>
struct Sink {
    std::function<void(const T&)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
};

// A sequence of values over time. Each listen() starts the producer afresh (a cold stream);
// StreamController makes hot, shared streams. After cancel no callback of that listener runs,
// even if the producer still calls its sink.
template <typename T>
class Stream {
public:
    using Producer = std::function<Subscription(Sink<T>)>;

    Stream() = default;
    explicit Stream(Producer producer) : producer_(std::move(producer)) {}

    bool valid() const { return static_cast<bool>(producer_); }

    Subscription listen(std::function<void(const T&)> onData,
                        std::function<void(std::exception_ptr)> onError = {},
                        std::function<void()> onDone = {}) const {
        // A default-made stream stays silent: nothing is called, not even onDone.
        if (!producer_) return {};
        auto alive = std::make_shared<bool>(true);
        Sink<T> guarded{[alive, f = std::move(onData)](const T& v) {
                            if (*alive && f) f(v);
                        },
                        [alive, f = std::move(onError)](std::exception_ptr e) {
                            if (*alive && f) f(std::move(e));
                        },
                        [alive, f = std::move(onDone)]() {
                            // The flag falls before f runs, so a producer that reports the end
                            // twice finishes the listener once.
                            if (!*alive) return;
                            *alive = false;
                            if (f) f();
                        }};
        // The producer may call the sink before it returns, so values can arrive before the caller
        // holds its Subscription.
        auto inner = std::make_shared<Subscription>(producer_(std::move(guarded)));
        return Subscription([alive, inner] {
            *alive = false;
            // Also runs when the stream is already done, so the producer's own cleanup still
            // happens.
            inner->cancel();
        });
    }

    template <typename F>
    auto map(F f) const -> Stream<std::invoke_result_t<F, const T&>> {
        using U = std::invoke_result_t<F, const T&>;
        // The copy goes into the new producer, so the result does not depend on this object's
        // lifetime. f runs separately for each listener.
        auto self = *this;
        return Stream<U>([self, f](Sink<U> sink) {
            return self.listen([f, onData = sink.onData](const T& v) { onData(f(v)); }, sink.onError,
                               sink.onDone);
        });
    }

    Stream where(std::function<bool(const T&)> keep) const {
        auto self = *this;
        return Stream([self, keep](Sink<T> sink) {
            return self.listen(
                [keep, onData = sink.onData](const T& v) {
                    if (keep(v)) onData(v);
                },
                sink.onError, sink.onDone);
        });
    }

private:
    Producer producer_;
};

// Broadcasts values to every current listener.
template <typename T>
class StreamController {
    // Owned by the controller; streams and cancel handles refer to it weakly, so they may outlive
    // it.
    struct State {
        std::map<int, Sink<T>> listeners;
        int nextId = 0;
        bool closed = false;
        std::function<void()> onFirstListen;
        std::function<void()> onLastCancel;
    };

public:
    StreamController() : state_(std::make_shared<State>()) {}

    void setOnListen(std::function<void()> f) { state_->onFirstListen = std::move(f); }
    void setOnCancel(std::function<void()> f) { state_->onLastCancel = std::move(f); }

    Stream<T> stream() const {
        std::weak_ptr<State> weak = state_;
        return Stream<T>([weak](Sink<T> sink) -> Subscription {
            auto state = weak.lock();
            if (!state || state->closed) {
                // Listening too late ends at once, with an inactive handle.
                if (sink.onDone) sink.onDone();
                return {};
            }
            const int id = state->nextId++;
            state->listeners.emplace(id, std::move(sink));
            // Runs each time the count goes from none to one, so again after everybody has left.
            // The sink is already registered, so a value added from inside the callback reaches
            // it.
            if (state->listeners.size() == 1 && state->onFirstListen) state->onFirstListen();
            return Subscription([weak, id] {
                if (auto s = weak.lock()) {
                    // erase() gives 0 if close() has already taken the listeners, so onLastCancel
                    // runs only when a cancel really empties the map.
                    if (s->listeners.erase(id) && s->listeners.empty() && s->onLastCancel) s->onLastCancel();
                }
            });
        });
    }

    bool hasListener() const { return !state_->listeners.empty(); }
    bool isClosed() const { return state_->closed; }

    void add(const T& value) {
        each([&](Sink<T>& s) {
            if (s.onData) s.onData(value);
        });
    }
    void addError(std::exception_ptr error) {
        each([&](Sink<T>& s) {
            if (s.onError) s.onError(error);
        });
    }
    void close() {
        if (state_->closed) return;
        state_->closed = true;
        // Moved out first, so an onDone that cancels another handle cannot disturb the loop.
        auto listeners = std::move(state_->listeners);
        state_->listeners.clear();
        for (auto& [id, s] : listeners)
            if (s.onDone) s.onDone();
    }

private:
    // Listeners may cancel themselves or others while a value is delivered.
    template <typename F>
    void each(F f) {
        // Keeps the state alive even if a listener destroys the controller.
        auto state = state_;
        // The ids are fixed up front: with 0, 1 and 2 listening, if 0 cancels 1, the lookup of 1
        // fails and 2 still gets the value. A listener added meanwhile waits for the next one.
        std::vector<int> ids;
        for (auto& [id, s] : state->listeners) ids.push_back(id);
        for (int id : ids) {
            auto it = state->listeners.find(id);
            if (it == state->listeners.end()) continue;
            // A listener that cancels itself erases its map entry, so the running callback must
            // live in a copy.
            Sink<T> copy = it->second;
            f(copy);
        }
    }

    std::shared_ptr<State> state_;
};
