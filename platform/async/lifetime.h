#pragma once

#include <memory>
#include <utility>

// The one guard for code that runs after its owner may be gone: a coroutine resumed after a
// co_await, or a callback queued on a timer, a signal or a stream. The owner holds a Lifetime as
// its last member (so it ends before the other members are torn down), hands out tokens, and the
// resumed code checks its token before it touches the owner:
//
//     const LifeToken alive = life_.token();
//     co_await something();
//     if (!alive) co_return;
//
// A destructor that does work which can call back into the owner (deleting children, closing a
// socket) calls end() first. Everything runs on one thread, so a live token stays live until the
// code that checked it returns or awaits again.
class LifeToken {
public:
    LifeToken() = default;
    bool alive() const { return !flag_.expired(); }
    explicit operator bool() const { return alive(); }

private:
    friend class Lifetime;
    explicit LifeToken(std::weak_ptr<const void> flag) : flag_(std::move(flag)) {}
    std::weak_ptr<const void> flag_;
};

class Lifetime {
public:
    Lifetime() : flag_(std::make_shared<char>()) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    LifeToken token() const { return LifeToken(flag_); }
    void end() { flag_.reset(); }
    bool ended() const { return !flag_; }

    // Wraps a callback so that it does nothing once the owner has ended.
    template <typename F>
    auto guard(F fn) const {
        return [alive = token(), fn = std::move(fn)](auto&&... args) mutable {
            if (alive) fn(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const void> flag_;
};
