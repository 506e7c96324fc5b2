/*
 * Gives each key a single-shot timer whose timeout starts the write as a detached coroutine, which
 * checks generation and user before it writes. Cancelling raises the generation, drops the timers
 * and waits until the count of running writes is back at zero. The shared state has no lock, so
 * calls and timers belong on one thread.
 */
#include "app/services/pending_writes.h"

#include <QCoreApplication>
#include <QTimer>

#include "platform/async/detached.h"

PendingWrites::PendingWrites(StillCurrent stillCurrent) : stillCurrent_(std::move(stillCurrent)) {}

PendingWrites::~PendingWrites() {
    // At process exit the event loop is gone and the timers go with the process.
    if (QCoreApplication::instance()) qDeleteAll(timers_);
}

void PendingWrites::schedule(const QString& key, QString userId, std::chrono::milliseconds delay,
                             Write write) {
    // This returns before the old timer is taken out, so a write already pending for the key stays
    // scheduled.
    if (held_) return;
    delete timers_.take(key);
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setInterval(delay);
    const quint64 generation = generation_;
    QObject::connect(timer, &QTimer::timeout,
                     [this, key, timer, userId, generation, write = std::move(write)] {
                         // Only this timer's own entry is removed, never that of a successor under
                         // the same key.
                         if (timers_.value(key) == timer) timers_.remove(key);
                         timer->deleteLater();
                         launchDetached(run(userId, generation, write));
                     });
    timers_.insert(key, timer);
    timer->start();
}

QCoro::Task<> PendingWrites::run(QString userId, quint64 generation, Write write) {
    if (generation != generation_ || !stillCurrent_(userId)) co_return;
    ++running_;
    try {
        co_await write(userId);
    } catch (...) {
        // A cache file is only a head start for the next launch; losing one write is harmless.
    }
    if (--running_ == 0) {
        // The list is emptied before anyone is woken, because a resumed waiter may call
        // cancelAll() again and append to it.
        auto waiters = std::exchange(idleWaiters_, {});
        for (auto& w : waiters) w.complete();
    }
}

QCoro::Task<> PendingWrites::cancelAll() {
    ++generation_;
    qDeleteAll(timers_);
    timers_.clear();
    if (running_ == 0) co_return;
    Completer<> idle;
    idleWaiters_.append(idle);
    co_await idle.future();
}
