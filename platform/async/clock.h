#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "platform/async/subscription.h"

// Time and one-shot timers, so that code which waits seconds or minutes can be driven in tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // Runs `fn` once after `delay` on the event loop; cancelling (or dropping) the handle stops it.
    virtual Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

    // The real clock and Qt timers.
    static Clock& system();
};

// A clock that moves only when told; due timers run in due order during advance().
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));

    QDateTime now() const override { return now_; }
    Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) override;

    void advance(std::chrono::milliseconds by);
    // Moves time without running timers, like a computer that sleeps; overdue timers run at the next advance.
    void jump(std::chrono::milliseconds by) { now_ = now_.addMSecs(by.count()); }
    int pendingTimers() const { return static_cast<int>(timers_->size()); }

private:
    QDateTime now_;
    // Keyed by (due time, creation order) so equal due times keep their order.
    std::shared_ptr<std::map<std::pair<qint64, quint64>, std::function<void()>>> timers_;
    quint64 sequence_ = 0;
};
