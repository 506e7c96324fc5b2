/*
 * Offers two clocks behind one interface: one runs callbacks from Qt timers, the other keeps them
 * in a sorted map and runs them only while advance() moves its time. Both return a Subscription
 * that drops a callback which has not run yet.
 */
#include "platform/async/clock.h"

#include <QTimer>

namespace {

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    Subscription after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        // Shared by the timeout and the cancel handle: whichever comes first clears it, so the
        // handle never touches a timer already given up for deletion.
        auto alive = std::make_shared<bool>(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, alive, fn = std::move(fn)] {
            *alive = false;
            // Not a plain delete, because this runs inside the timer's own signal.
            timer->deleteLater();
            fn();
        });
        timer->start(delay);
        return Subscription([timer, alive] {
            if (!*alive) return;
            *alive = false;
            timer->stop();
            timer->deleteLater();
        });
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(QDateTime start)
    : now_(std::move(start)),
      timers_(std::make_shared<std::map<std::pair<qint64, quint64>, std::function<void()>>>()) {}

Subscription ManualClock::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // With the time at 1000, two calls with a delay of 50 get keys such as (1050, 0) and (1050,
    // 1), so the earlier call runs first.
    const auto key = std::make_pair(now_.toMSecsSinceEpoch() + delay.count(), sequence_++);
    timers_->emplace(key, std::move(fn));
    std::weak_ptr<std::map<std::pair<qint64, quint64>, std::function<void()>>> weak = timers_;
    return Subscription([weak, key] {
        if (auto timers = weak.lock()) timers->erase(key);
    });
}

void ManualClock::advance(std::chrono::milliseconds by) {
    const qint64 target = now_.toMSecsSinceEpoch() + by.count();
    while (!timers_->empty() && timers_->begin()->first.first <= target) {
        auto it = timers_->begin();
        // Overdue timers (after a jump) run late, at the current time; time never goes back.
        now_ = QDateTime::fromMSecsSinceEpoch(std::max(it->first.first, now_.toMSecsSinceEpoch()));
        // Taken out and erased before the call, so fn may change the map; a timer it adds that is
        // due by target still runs in this loop.
        auto fn = std::move(it->second);
        timers_->erase(it);
        fn();  // may add or cancel timers
    }
    now_ = QDateTime::fromMSecsSinceEpoch(std::max(target, now_.toMSecsSinceEpoch()));
}
