#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/lifetime.h"
#include "platform/backend/realtime_client.h"

class LiveChannel;

// What the keeper needs of the sign-in session.
struct KeeperSession {
    // Expiry in seconds since the epoch; none when nobody is signed in or it is unknown.
    std::function<std::optional<qint64>()> expiresAt;
    std::function<QString()> accessToken;
    // The backend client's one shared refresh.
    std::function<QCoro::Task<>()> refresh;
};

// The one 30-second keep-alive: renews the session ahead of expiry, reconnects after the computer
// slept, and repairs live channels that are cut.
class RealtimeKeeper {
public:
    static constexpr std::chrono::seconds kPeriod{30};

    static RealtimeKeeper& instance();
    RealtimeKeeper(KeeperSession session, RealtimeClient& realtime, Clock& clock = Clock::system());
    ~RealtimeKeeper();

    void start();
    // Renews the session when it expires within `margin`; never fails. At most one renewal runs.
    QCoro::Task<> renewSession(QString reason, std::chrono::seconds margin = std::chrono::seconds(600));
    // Runs one tick now (the timer and the application's resume use it).
    QCoro::Task<> tick(bool resumed = false);

    RealtimeClient& realtime() { return realtime_; }
    Clock& clock() { return clock_; }
    std::vector<LiveChannel*>& live() { return live_; }
    QString summary() const;
    // Empty when nobody is signed in.
    QString accessToken() const;

private:
    QCoro::Task<> runRenewal(QString reason, qint64 left, Completer<> done);
    void checkAll(bool force);
    void reconnectSocket();
    void logState();
    void scheduleTick();

    KeeperSession session_;
    RealtimeClient& realtime_;
    Clock& clock_;
    Subscription timer_;
    bool started_ = false;
    Qt::ApplicationState lastAppState_ = Qt::ApplicationActive;
    QDateTime lastTick_;
    int ticks_ = 0;
    std::optional<Completer<>> renewing_;
    std::vector<LiveChannel*> live_;
    Lifetime life_;
};

// A realtime channel that repairs itself after network loss, sleep and token expiry.
class LiveChannel {
public:
    using Build = std::function<std::shared_ptr<RealtimeChannel>()>;

    LiveChannel(QString name, Build build, std::function<void(bool reconnected)> onReady,
                RealtimeKeeper& keeper = RealtimeKeeper::instance());
    ~LiveChannel();

    LiveChannel& start();
    QCoro::Task<> dispose();
    bool healthy() const;

    // A status report of `channel`'s subscription (the subscribe callback).
    void handleStatus(const std::shared_ptr<RealtimeChannel>& channel, ChannelStatus status,
                      const QString& error);
    void check(bool force);

    const QString& name() const { return name_; }
    int attempts() const { return attempts_; }
    std::optional<qint64> repairAtMs() const { return repairAt_; }

private:
    void open();
    void scheduleRepair(std::chrono::seconds base);
    QCoro::Task<> rebuild();

    QString name_;
    Build build_;
    std::function<void(bool)> onReady_;
    RealtimeKeeper& keeper_;
    std::shared_ptr<RealtimeChannel> channel_;
    bool everReady_ = false;
    bool ready_ = false;
    std::optional<qint64> downSince_;
    Subscription repairTimer_;
    std::optional<qint64> repairAt_;
    int attempts_ = 0;
    Lifetime life_;  // ends on dispose() or destruction, whichever is first
};
