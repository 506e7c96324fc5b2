/*
 * Sends the device's position for each running share, once per period. start() stores the share
 * and arms its timer; each tick arms the next one and launches send(), which waits for a fix and
 * passes it to the update hook. Shares can vanish or be replaced during those waits, so send()
 * finds its share again by message id and generation.
 */
#include "app/services/live_location_updates.h"

#include "app/services/chat_service.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/log/log_sink.h"

LiveLocationUpdates::Hooks LiveLocationUpdates::Hooks::service(
    std::function<QCoro::Task<Position>()> position) {
    Hooks h;
    h.position = std::move(position);
    h.update = [](QString messageId, Position at) -> QCoro::Task<> {
        co_await ChatService::instance().updateLiveLocation(messageId, at.lat, at.lng, at.accuracy);
    };
    h.end = [](QString messageId) -> QCoro::Task<> {
        co_await ChatService::instance().stopLiveLocation(messageId);
    };
    return h;
}

LiveLocationUpdates::LiveLocationUpdates(Hooks hooks, Clock& clock)
    : hooks_(std::move(hooks)), clock_(clock) {}

void LiveLocationUpdates::start(const QString& messageId, const QDateTime& until) {
    Share& share = shares_[messageId];
    share.timer.cancel();
    share.until = until;
    // A send still running for the replaced share carries the old number, so it can neither post
    // its fix nor clear the new share's flag.
    share.generation = ++generations_;
    share.updating = false;
    arm(messageId);
    changed();
}

void LiveLocationUpdates::arm(const QString& messageId) {
    auto it = shares_.find(messageId);
    if (it == shares_.end()) return;
    it->second.timer = clock_.after(kPeriod, life_.guard([this, messageId] { tick(messageId); }));
}

void LiveLocationUpdates::tick(const QString& messageId) {
    auto it = shares_.find(messageId);
    if (it == shares_.end()) return;
    // The backend row ends by its own time; here the updates just stop.
    if (clock_.now() > it->second.until) {
        stopLocal(messageId);
        return;
    }
    // Armed before the busy test, since a skipped tick would otherwise end the chain of timers.
    arm(messageId);
    // A fix that takes longer than a period skips the tick rather than piling up updates.
    if (it->second.updating) return;
    it->second.updating = true;
    launchDetached(send(messageId, it->second.generation));
}

QCoro::Task<> LiveLocationUpdates::send(QString messageId, quint64 generation) {
    const LifeToken alive = life_.token();
    auto current = [&]() -> Share* {
        // Tested first, because shares_ belongs to an object that may be gone after a wait.
        if (!alive) return nullptr;
        auto it = shares_.find(messageId);
        return it != shares_.end() && it->second.generation == generation ? &it->second : nullptr;
    };
    try {
        const Position at = co_await hooks_.position();
        // A share stopped while the fix was being taken sends nothing more.
        if (!current()) co_return;
        co_await hooks_.update(messageId, at);
    } catch (const UserError& e) {
        if (e.sentence() == ChatService::kLiveKeyMissingSentence) {
            if (current()) {
                stopLocal(messageId);
                if (onRefused) onRefused(messageId, e.sentence());
            }
            co_return;
        }
        logLine(QStringLiteral("Ubicación en tiempo real: ") + e.sentence());
    } catch (...) {
        logLine(QStringLiteral("Ubicación en tiempo real: ") + errorMessage(std::current_exception()));
    }
    // Reached after success and after a logged failure alike, so the next tick tries again.
    if (Share* share = current()) share->updating = false;
}

QCoro::Task<> LiveLocationUpdates::stop(QString messageId) {
    stopLocal(messageId);
    co_await hooks_.end(messageId);
}

void LiveLocationUpdates::stopLocal(const QString& messageId) {
    if (shares_.erase(messageId) == 0) return;
    changed();
}

void LiveLocationUpdates::changed() {
    if (onChange) onChange();
}
