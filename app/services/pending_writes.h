#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>

#include "platform/async/completer.h"

class QTimer;

// Delayed writes of cache files, one per key: a new request for a key replaces the pending one.
// Each write is bound to the user who asked for it and runs only while that user is still the
// one signed in and nothing cancelled the writes since the request.
class PendingWrites {
public:
    using Write = std::function<QCoro::Task<>(QString userId)>;
    // Asked when a timer fires: is this user still the one signed in?
    using StillCurrent = std::function<bool(const QString& userId)>;

    explicit PendingWrites(StillCurrent stillCurrent);
    ~PendingWrites();
    PendingWrites(const PendingWrites&) = delete;
    PendingWrites& operator=(const PendingWrites&) = delete;

    // While held, new requests are dropped (a sign-out in progress).
    void setHeld(bool held) { held_ = held; }
    void schedule(const QString& key, QString userId, std::chrono::milliseconds delay, Write write);
    bool isPending(const QString& key) const { return timers_.contains(key); }
    qsizetype pendingCount() const { return timers_.size(); }
    qsizetype runningCount() const { return running_; }

    // Drops every pending write and waits for those already running, so that nothing of the
    // current user is written once this completes.
    QCoro::Task<> cancelAll();

private:
    QCoro::Task<> run(QString userId, quint64 generation, Write write);

    StillCurrent stillCurrent_;
    QHash<QString, QTimer*> timers_;
    quint64 generation_ = 0;
    int running_ = 0;
    bool held_ = false;
    QList<Completer<>> idleWaiters_;
};
