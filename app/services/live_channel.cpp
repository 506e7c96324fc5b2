/*
 * Keeps the session and the realtime channels alive. A periodic tick, also run when the
 * application becomes active again, renews the session, closes the socket after a long gap and
 * then asks each registered channel to check itself. A channel registers a raw pointer with the
 * keeper in start(), and turns bad status reports or failed checks into one pending repair, whose
 * rebuild() replaces the channel. Code that suspends takes a life token first and tests it before
 * touching members again.
 */
#include "app/services/live_channel.h"

#include <QGuiApplication>
#include <algorithm>

#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"

namespace {

constexpr std::chrono::seconds kRemovalWait{5};

qint64 secondsMs(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

}  // namespace

// ---- RealtimeKeeper ----

RealtimeKeeper& RealtimeKeeper::instance() {
    // An empty token or an expiry of 0 becomes "no expiry", which makes renewSession() return
    // without doing anything.
    static RealtimeKeeper keeper(
        KeeperSession{[]() -> std::optional<qint64> {
                          auto& auth = BackendClient::instance().auth();
                          if (auth.accessToken().isEmpty() || auth.expiresAt() == 0) return std::nullopt;
                          return auth.expiresAt();
                      },
                      [] { return BackendClient::instance().auth().accessToken(); },
                      []() -> QCoro::Task<> { co_await BackendClient::instance().auth().refreshSession(); }},
        BackendClient::instance().realtime());
    return keeper;
}

RealtimeKeeper::RealtimeKeeper(KeeperSession session, RealtimeClient& realtime, Clock& clock)
    : session_(std::move(session)), realtime_(realtime), clock_(clock), lastTick_(clock.now()) {}

RealtimeKeeper::~RealtimeKeeper() = default;

void RealtimeKeeper::start() {
    if (started_) return;
    started_ = true;
    // Restarted here so that the time between construction and start() is not measured as sleep.
    lastTick_ = clock_.now();
    scheduleTick();
    // Coming back to the window after it was in the background counts as a resume.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                         life_.guard([this](Qt::ApplicationState state) {
                             const bool resumed =
                                 state == Qt::ApplicationActive && lastAppState_ != Qt::ApplicationActive;
                             // The previous state starts as active, so a first report of "active"
                             // is no resume; a change from any other state to active is.
                             lastAppState_ = state;
                             if (resumed) launchDetached(tick(true));
                         }));
    }
}

void RealtimeKeeper::scheduleTick() {
    timer_ = clock_.after(kPeriod, [this] {
        // The next tick is armed before this one runs, so a slow renewal does not stretch the
        // period.
        scheduleTick();
        launchDetached(tick(false));
    });
}

QCoro::Task<> RealtimeKeeper::tick(bool resumed) {
    const QDateTime now = clock_.now();
    const qint64 gapMs = lastTick_.msecsTo(now);
    // Stored before the sign-in test: time spent signed out must not look like sleep at the first
    // tick after signing in.
    lastTick_ = now;
    if (accessToken().isEmpty()) co_return;  // nobody signed in: the tick does not count
    // The limit is 2 × 30 s: a gap of 60 000 ms still passes as normal, one of 75 000 ms counts as
    // sleep.
    const bool slept = gapMs > 2 * secondsMs(kPeriod);
    if (slept)
        logLine(QStringLiteral("conexión: Velkaro estuvo parado %1 s; se reconecta").arg(gapMs / 1000));
    const QString reason = slept     ? QStringLiteral("tras estar parado")
                           : resumed ? QStringLiteral("al volver")
                                     : QStringLiteral("periódica");
    const LifeToken alive = life_.token();
    co_await renewSession(reason);
    if (!alive) co_return;
    // The socket is closed after the renewal, when a renewed token has already been given to the
    // client.
    if (slept) reconnectSocket();
    checkAll(slept || resumed);
    if (++ticks_ % 4 == 0) logState();
}

QCoro::Task<> RealtimeKeeper::renewSession(QString reason, std::chrono::seconds margin) {
    const auto expiresAt = session_.expiresAt ? session_.expiresAt() : std::nullopt;
    if (!expiresAt) co_return;
    // Both sides are in seconds. With the default margin of 600, 601 seconds left returns at once
    // and 600 renews; an expired session gives a negative number and renews too.
    const qint64 left = *expiresAt - clock_.nowMs() / 1000;
    if (left > margin.count()) co_return;
    // A renewal that finishes at once clears renewing_ before launch returns: hold our own copy.
    Completer<> shared = renewing_ ? *renewing_ : Completer<>();
    if (!renewing_) {
        // Stored before the launch so that later callers join this renewal. Storing it afterwards
        // would leave a finished completer here whenever the renewal ended at once.
        renewing_ = shared;
        launchDetached(runRenewal(reason, left, shared));
    }
    co_await shared.future();
}

// A failure is logged and the waiters are released all the same, so being resumed does not tell
// them that the session is fresh.
QCoro::Task<> RealtimeKeeper::runRenewal(QString reason, qint64 left, Completer<> done) {
    const LifeToken alive = life_.token();
    try {
        co_await session_.refresh();
        if (alive) {
            logLine(QStringLiteral("sesión renovada (%1; quedaban %2 s)").arg(reason).arg(left));
            const QString token = accessToken();
            if (!token.isEmpty()) realtime_.setAuth(token);
        }
    } catch (...) {
        logLine(QStringLiteral("sesión: no se pudo renovar (%1): %2")
                    .arg(reason, errorMessage(std::current_exception())));
    }
    // Cleared before completing: a waiter that resumes at once can then start a new renewal rather
    // than join this finished one.
    if (alive) renewing_.reset();
    done.complete();  // the waiters hold the completer, not the keeper
}

void RealtimeKeeper::reconnectSocket() {
    if (realtime_.state() != SocketState::Open) return;
    logLine(QStringLiteral("conexión: reconexión forzada (tras estar parado)"));
    realtime_.clearPendingHeartbeat();
    realtime_.closeSocket(1000, QStringLiteral("reconnect"));
}

void RealtimeKeeper::checkAll(bool force) {
    // Walks a copy and looks each pointer up again before using it, so a channel that leaves the
    // list during the pass is not called.
    const auto channels = live_;
    for (auto* c : channels)
        if (std::find(live_.begin(), live_.end(), c) != live_.end()) c->check(force);
}

QString RealtimeKeeper::accessToken() const {
    return session_.accessToken ? session_.accessToken() : QString();
}

QString RealtimeKeeper::summary() const {
    QStringList parts;
    for (const auto* c : live_)
        parts << c->name() + QLatin1Char(' ') +
                     (c->healthy() ? QStringLiteral("bien") : QStringLiteral("cortado"));
    return parts.join(QStringLiteral(" · "));
}

void RealtimeKeeper::logState() {
    const auto expiresAt = session_.expiresAt ? session_.expiresAt() : std::nullopt;
    const QString minutes =
        expiresAt ? QString::number((*expiresAt - clock_.nowMs() / 1000) / 60) : QStringLiteral("?");
    // The last two values go in through one call, so a "%4" inside a channel name is not taken for
    // a placeholder.
    logLine(QStringLiteral("conexión: %1 · canales %2 · %3 · sesión caduca en %4 min")
                .arg(socketStateName(realtime_.state()))
                .arg(realtime_.channelCount())
                .arg(summary(), minutes));
}

// ---- LiveChannel ----

LiveChannel::LiveChannel(QString name, Build build, std::function<void(bool)> onReady, RealtimeKeeper& keeper)
    : name_(std::move(name)), build_(std::move(build)), onReady_(std::move(onReady)), keeper_(keeper) {}

LiveChannel::~LiveChannel() {
    // Ended first, so that guarded callbacks no longer run on a channel being destroyed. The
    // keeper holds a raw pointer, which must go as well; after dispose() there is none left to
    // erase.
    life_.end();
    auto& live = keeper_.live();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

LiveChannel& LiveChannel::start() {
    auto& live = keeper_.live();
    if (std::find(live.begin(), live.end(), this) == live.end()) live.push_back(this);
    open();
    return *this;
}

bool LiveChannel::healthy() const {
    return ready_ && channel_ && keeper_.realtime().state() == SocketState::Open;
}

void LiveChannel::open() {
    channel_ = build_();
    ready_ = false;
    // Set only when empty: reopening during an outage keeps the moment the outage began, which
    // check() measures from.
    if (!downSince_) downSince_ = keeper_.clock().nowMs();
    // The callback holds a weak pointer because a strong one, kept by the channel itself, would
    // keep that channel alive.
    std::weak_ptr<RealtimeChannel> weak = channel_;
    channel_->subscribe(life_.guard([this, weak](ChannelStatus status, const QString& error) {
        if (auto c = weak.lock()) handleStatus(c, status, error);
    }));
}

void LiveChannel::handleStatus(const std::shared_ptr<RealtimeChannel>& channel, ChannelStatus status,
                               const QString& error) {
    // Reports from a replaced channel are dropped. During a rebuild channel_ is null, so the old
    // channel's closing does not ask for another repair.
    if (life_.ended() || channel != channel_) return;
    logLine(name_ + QStringLiteral(": ") + channelStatusName(status) +
            (error.isEmpty() ? QString() : QStringLiteral(" (") + error + QLatin1Char(')')));
    if (status != ChannelStatus::Subscribed) {
        ready_ = false;
        if (!downSince_) downSince_ = keeper_.clock().nowMs();
        scheduleRepair(std::chrono::seconds(status == ChannelStatus::Closed ? 1 : 15));
        return;
    }
    repairTimer_.cancel();
    repairAt_.reset();
    attempts_ = 0;
    ready_ = true;
    downSince_.reset();
    // Read before it is set: the first subscription passes false to onReady_, later ones true.
    const bool wasReady = everReady_;
    everReady_ = true;
    try {
        if (onReady_) onReady_(wasReady);
    } catch (...) {
        logLine(name_ + QStringLiteral(": error al reanudar: ") + errorMessage(std::current_exception()));
    }
}

void LiveChannel::scheduleRepair(std::chrono::seconds base) {
    if (life_.ended()) return;
    // Extra seconds by attempts: 0 gives 0, 1 gives 2, 2 gives 4, 3 gives 8, 4 gives 16, and 5 or
    // more give 32. A base of 15 at the third attempt waits 23 seconds.
    const int extra = attempts_ == 0 ? 0 : 2 << std::min(attempts_ - 1, 4);
    const auto delay = base + std::chrono::seconds(extra);
    const qint64 due = keeper_.clock().nowMs() + secondsMs(delay);
    if (repairTimer_.active() && repairAt_ && *repairAt_ <= due) return;  // an earlier repair wins
    repairAt_ = due;
    repairTimer_ = keeper_.clock().after(delay, life_.guard([this] { launchDetached(rebuild()); }));
}

QCoro::Task<> LiveChannel::rebuild() {
    // The repair now running is forgotten, so its past deadline cannot turn away the watchdog set
    // at the end.
    repairTimer_ = Subscription();
    repairAt_.reset();
    const LifeToken alive = life_.token();
    if (!alive) co_return;
    ++attempts_;
    logLine(QStringLiteral("%1: se rehace el canal (intento %2)").arg(name_).arg(attempts_));
    // The narrower margin renews only when at most two minutes are left, as a rebuild needs a
    // token that works now.
    co_await keeper_.renewSession(name_, std::chrono::seconds(120));
    if (!alive) co_return;  // disposed or destroyed while the session renewed
    auto& realtime = keeper_.realtime();
    const QString token = keeper_.accessToken();
    if (!token.isEmpty()) realtime.setAuth(token);
    // Taken out before the wait, so that status reports of the old channel no longer match
    // channel_.
    auto old = std::exchange(channel_, nullptr);
    ready_ = false;
    if (old) {
        auto removal = realtime.removeChannel(old, kRemovalWait);
        co_await removal;
    }
    if (!alive) co_return;
    open();
    // The backoff applies here too: at the first attempt the wait is 25 + 2 = 27 seconds.
    scheduleRepair(std::chrono::seconds(25));  // watchdog: cancelled by the next "subscribed"
}

QCoro::Task<> LiveChannel::dispose() {
    if (life_.ended()) co_return;
    // Ending the life first silences guarded callbacks and makes a second call return at once.
    // After the final wait no member is used, so the object may be gone by then.
    life_.end();
    auto& live = keeper_.live();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    repairTimer_.cancel();
    auto old = std::exchange(channel_, nullptr);
    if (old) {
        auto& realtime = keeper_.realtime();
        auto removal = realtime.removeChannel(old);
        co_await removal;
    }
}

void LiveChannel::check(bool force) {
    if (life_.ended()) return;
    if (healthy()) {
        downSince_.reset();
        return;
    }
    const qint64 now = keeper_.clock().nowMs();
    if (!downSince_) downSince_ = now;
    // A forced check sets a repair 12 seconds ahead, leaving a reconnecting socket time to recover
    // by itself. Otherwise the outage must have lasted 40 seconds: seen at ages 5, 35 and 65
    // seconds, it is repaired at the third tick.
    if (force) {
        scheduleRepair(std::chrono::seconds(12));
    } else if (now - *downSince_ >= 40000) {
        scheduleRepair(std::chrono::seconds(0));
    }
}
