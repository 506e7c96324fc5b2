#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/async/subscription.h"

// A shared switch that tells running work to let go (abort a network reply, stop a worker loop).
// Copies share one state; firing it runs every listener once, and a listener added later runs at once.
class AbortSignal {
public:
    AbortSignal() : state_(std::make_shared<State>()) {}

    void abort() {
        if (state_->aborted) return;
        state_->aborted = true;
        auto listeners = std::move(state_->listeners);
        state_->listeners.clear();
        for (auto& [id, fn] : listeners) fn();
    }
    bool aborted() const { return state_->aborted; }

    Subscription onAbort(std::function<void()> fn) const {
        if (state_->aborted) {
            fn();
            return {};
        }
        const int id = state_->nextId++;
        state_->listeners.emplace(id, std::move(fn));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto s = weak.lock()) s->listeners.erase(id);
        });
    }

private:
    struct State {
        bool aborted = false;
        int nextId = 0;
        std::map<int, std::function<void()>> listeners;
    };
    std::shared_ptr<State> state_;
};
