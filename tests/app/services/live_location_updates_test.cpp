/*
 * Checks when LiveLocationUpdates sends positions for a shared message, and what ends the share.
 * The Fixture supplies the position, update and end hooks, which record their calls against a
 * manual clock, and tests choose whether an update succeeds, fails or is refused. A table covers
 * the timer rules; the other tests cover restarting, stopping and a fix slower than the period.
 * Time has to move through Fixture::advance, which also runs the event loop so that the hook
 * coroutines can finish.
 */
#include "app/services/live_location_updates.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/chat_service.h"
#include "platform/async/completer.h"
#include "platform/async/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using Position = LiveLocationUpdates::Position;

namespace {

const QString kMessage = QStringLiteral("m1");

// What the fake backend does with an update. The attempt is recorded before the outcome is
// applied, so failed and refused updates appear in the recorded times too.
enum class Outcome { sent, backendFails, refused };

// The updates of one share against a manual clock, with what went out recorded.
struct Fixture {
    ManualClock clock;
    Outcome outcome = Outcome::sent;
    int asked = 0;                              // fixes requested
    QList<std::pair<QString, qint64>> updates;  // message, seconds after the start
    QStringList ended;
    QList<std::pair<QString, QString>> refused;
    std::optional<Completer<Position>> slowFix;
    // Declared after the clock and the lists the hooks write to, so it is destroyed before them.
    // The hooks capture this, so a Fixture has to stay at the address where it was built.
    std::unique_ptr<LiveLocationUpdates> updatesOf;
    QDateTime start = clock.now();

    Fixture() {
        LiveLocationUpdates::Hooks hooks;
        hooks.position = [this]() -> QCoro::Task<Position> {
            ++asked;
            // With slowFix set, the request stays open until the test completes it. Otherwise the
            // latitude grows with each request, 41 for the first and 42 for the second.
            if (slowFix) co_return co_await slowFix->future();
            co_return Position{40.0 + asked, -3.0, 5.0};
        };
        hooks.update = [this](QString id, Position) -> QCoro::Task<> {
            updates.append({id, start.secsTo(clock.now())});
            if (outcome == Outcome::backendFails) throw std::runtime_error("sin red");
            if (outcome == Outcome::refused) throw UserError(ChatService::kLiveKeyMissingSentence);
            co_return;
        };
        hooks.end = [this](QString id) -> QCoro::Task<> {
            ended.append(id);
            co_return;
        };
        updatesOf = std::make_unique<LiveLocationUpdates>(std::move(hooks), clock);
        updatesOf->onRefused = [this](const QString& id, const QString& sentence) {
            refused.append({id, sentence});
        };
    }

    void advance(std::chrono::seconds by) {
        // One long step would let the event loop run only at its end, and work started by the tick
        // at 20 s could then be stamped with a later time.
        for (auto s = 0s; s < by; ++s) {
            clock.advance(1s);
            QCoreApplication::processEvents();
        }
    }
    QList<qint64> updateTimes() const {
        QList<qint64> out;
        for (const auto& u : updates) out.append(u.second);
        return out;
    }
};

}  // namespace

TEST(LiveLocationUpdates, TimerRules) {
    struct Case {
        const char* rule;
        qint64 liveSecs;
        Outcome outcome;
        std::chrono::seconds run;
        QList<qint64> updates;
        bool stillSharing;
        int logLines;
        bool refused;
    };
    // The period is 20 s. A share of 50 s sends at 20 and 40 and stops at the 60 s tick; one of 40
    // s still sends at 40, because a tick at the exact end counts as inside.
    const Case cases[] = {
        {"nothing goes out before the first period", 900, Outcome::sent, 19s, {}, true, 0, false},
        {"one update per period", 900, Outcome::sent, 60s, {20, 40, 60}, true, 0, false},
        {"the first tick after the end stops it", 50, Outcome::sent, 100s, {20, 40}, false, 0, false},
        {"a tick exactly at the end still updates", 40, Outcome::sent, 100s, {20, 40}, false, 0, false},
        {"a failing update is logged and the timer goes on",
         900,
         Outcome::backendFails,
         60s,
         {20, 40, 60},
         true,
         3,
         false},
        {"a refusal to send in clear ends the share at once",
         900,
         Outcome::refused,
         60s,
         {20},
         false,
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        testing_support::LogCapture log;
        Fixture f;
        f.outcome = c.outcome;
        f.updatesOf->start(kMessage, f.start.addSecs(c.liveSecs));
        EXPECT_TRUE(f.updatesOf->isSharing(kMessage));
        f.advance(c.run);
        EXPECT_EQ(f.updateTimes(), c.updates);
        EXPECT_EQ(f.updatesOf->isSharing(kMessage), c.stillSharing);
        // Each failed update logs one line, so failures at 20, 40 and 60 s give three. A refusal
        // is reported through onRefused and logs nothing.
        EXPECT_EQ(log.lines.filter(QStringLiteral("Ubicación en tiempo real: ")).size(), c.logLines);
        EXPECT_EQ(f.refused.size(), c.refused ? 1 : 0);
        if (c.refused) {
            EXPECT_EQ(f.refused.value(0).second, ChatService::kLiveKeyMissingSentence);
        }
        EXPECT_TRUE(f.ended.isEmpty()) << "the backend row ends by its own time";
        // Nothing runs once it stopped.
        const auto sent = f.updates.size();
        // Three more periods pass for a stopped share: no update goes out and no timer is left on
        // the clock.
        if (!c.stillSharing) {
            f.advance(60s);
            EXPECT_EQ(f.updates.size(), sent);
            EXPECT_EQ(f.clock.pendingTimers(), 0);
        }
    }
}

TEST(LiveLocationUpdates, StartingAgainReplacesTheRunningTimer) {
    Fixture f;
    int changes = 0;
    f.updatesOf->onChange = [&] { ++changes; };
    f.updatesOf->start(kMessage, f.start.addSecs(900));
    f.advance(10s);
    f.updatesOf->start(kMessage, f.start.addSecs(900));
    f.advance(50s);
    // The second start, at 10 s, moves the ticks to 30 and 50. Had the first timer survived,
    // updates would also appear at 20, 40 and 60.
    EXPECT_EQ(f.updateTimes(), (QList<qint64>{30, 50}));
    EXPECT_EQ(changes, 2);
}

TEST(LiveLocationUpdates, StopEndsHereFirstAndThenOnTheBackend) {
    Fixture f;
    f.updatesOf->start(kMessage, f.start.addSecs(900));
    f.advance(20s);
    // Starts as true, so the later false can only come from the read made after stop() finished.
    bool sharingWhenEnded = true;
    auto end = [&]() -> QCoro::Task<> {
        co_await f.updatesOf->stop(kMessage);
        sharingWhenEnded = f.updatesOf->isSharing(kMessage);
    };
    testing_support::run(end());
    EXPECT_EQ(f.ended, QStringList{kMessage});
    EXPECT_FALSE(sharingWhenEnded);
    f.advance(60s);
    EXPECT_EQ(f.updateTimes(), QList<qint64>{20});
}

// A fix slower than a period skips ticks instead of stacking updates, and a fix that arrives
// after the share stopped sends nothing.
TEST(LiveLocationUpdates, ASlowFixSkipsTicksAndIsDroppedAfterTheStop) {
    Fixture f;
    f.slowFix.emplace();
    f.updatesOf->start(kMessage, f.start.addSecs(900));
    f.advance(70s);
    // Ticks at 20, 40 and 60 s have passed, but the first fix is still open, so no second one was
    // requested.
    EXPECT_EQ(f.asked, 1);
    testing_support::run(f.updatesOf->stop(kMessage));
    f.slowFix->complete(Position{1, 2, 3});
    ASSERT_TRUE(testing_support::waitUntil([&] { return f.slowFix->isCompleted(); }));
    // Completing the fix may only queue the waiting coroutine, so the event loop runs again before
    // the test concludes that nothing was sent.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.updates.isEmpty());
}
