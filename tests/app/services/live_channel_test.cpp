/*
 * Checks when a LiveChannel rebuilds its realtime channel and when RealtimeKeeper renews the
 * session first. A test builds a channel through make(), feeds status reports to handleStatus by
 * hand and moves a manual clock, while the build and ready callbacks record what happened in a
 * Probe. The keeper reads the token and expiry from the fixture and calls its renewal function,
 * which refreshGate can hold half-way. The callbacks refer to the test's Probe and the fixture, so
 * both have to outlive the channel.
 */
#include "app/services/live_channel.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Drives the repair logic through its status reports; the realtime client points at a port where
// nothing listens and runs on its own clock, which the tests never move.
class LiveChannelTest : public ::testing::Test {
protected:
    ManualClock clock;
    ManualClock socketClock;
    RealtimeClient realtime{QUrl(QStringLiteral("http://127.0.0.1:9")), "anon", socketClock};
    qint64 expiresAt = 0;
    QString token = QStringLiteral("token");
    int refreshes = 0;
    std::optional<Completer<>> refreshGate;
    RealtimeKeeper keeper{KeeperSession{[this]() -> std::optional<qint64> {
                                            if (token.isEmpty()) return std::nullopt;
                                            return expiresAt;
                                        },
                                        [this] { return token; },
                                        [this]() -> QCoro::Task<> {
                                            ++refreshes;
                                            if (refreshGate) {
                                                // The coroutine awaits its own copy of the
                                                // completer, so the test may change refreshGate
                                                // while a renewal is suspended. The expiry moves
                                                // only after the gate opens; until then the session
                                                // looks as close to its end as before.
                                                const Completer<> gate = *refreshGate;
                                                co_await gate.future();
                                            }
                                            expiresAt = clock.nowMs() / 1000 + 3600;
                                        }},
                          realtime, clock};

    // Build times count from make(), not from the clock's zero. The last channel built is kept
    // because handleStatus acts only on reports that carry the current channel.
    struct Probe {
        QList<qint64> builtAtMs;
        QList<bool> readyCalls;
        std::shared_ptr<RealtimeChannel> last;
    };

    void SetUp() override { expiresAt = clock.nowMs() / 1000 + 3600; }

    std::unique_ptr<LiveChannel> make(Probe& probe,
                                      const QString& name = QStringLiteral("bandeja en tiempo real")) {
        const qint64 start = clock.nowMs();
        return std::make_unique<LiveChannel>(
            name,
            [this, &probe, start, name] {
                probe.builtAtMs << clock.nowMs() - start;
                probe.last = realtime.channel(name);
                return probe.last;
            },
            [&probe](bool again) { probe.readyCalls << again; }, keeper);
    }
    // Seconds from now until the next rebuild (or -1 within a bound).
    int secondsToRebuild(Probe& probe, int bound = 120) {
        const int before = probe.builtAtMs.size();
        // Steps one second at a time and stops at the rebuild, so consecutive calls measure the
        // gaps between rebuilds, not times from the start.
        for (int s = 1; s <= bound; ++s) {
            clock.advance(1s);
            if (probe.builtAtMs.size() > before) return s;
        }
        return -1;
    }
};

TEST_F(LiveChannelTest, ClosedThenFailingChannelBacksOff) {
    Probe probe;
    auto live = make(probe);
    live->start();
    ASSERT_EQ(probe.builtAtMs.size(), 1);
    live->handleStatus(probe.last, ChannelStatus::Closed, {});
    QList<int> waits{secondsToRebuild(probe)};
    for (int i = 0; i < 6; ++i) {
        live->handleStatus(probe.last, ChannelStatus::ChannelError, QStringLiteral("socket closed"));
        waits << secondsToRebuild(probe);
    }
    // A close is retried after 1 s and an error after 15 s plus an extra that doubles with the
    // attempts so far: 15+2=17, 15+4=19, 15+8=23, 15+16=31, 15+32=47. The extra then stays at 32,
    // which gives the second 47.
    EXPECT_EQ(waits, (QList<int>{1, 17, 19, 23, 31, 47, 47}));
    EXPECT_EQ(live->attempts(), 7);
}

TEST_F(LiveChannelTest, WatchdogRebuildsAFreshChannelThatNeverReports) {
    Probe probe;
    auto live = make(probe);
    live->start();
    live->handleStatus(probe.last, ChannelStatus::Closed, {});
    EXPECT_EQ(secondsToRebuild(probe), 1);
    EXPECT_EQ(secondsToRebuild(probe), 27);  // 25 plus the extra delay of one attempt
    // No status arrives for the rebuilt channels, so the 25 s watchdog acts each time; after two
    // attempts the extra is 4 s, hence 29.
    EXPECT_EQ(secondsToRebuild(probe), 29);
}

TEST_F(LiveChannelTest, SubscribedResetsAttemptsAndReportsReconnection) {
    Probe probe;
    auto live = make(probe);
    live->start();
    live->handleStatus(probe.last, ChannelStatus::Subscribed, {});
    live->handleStatus(probe.last, ChannelStatus::Closed, {});
    EXPECT_EQ(secondsToRebuild(probe), 1);
    // probe.last is now the rebuilt channel. Its subscription is the second one, so the ready
    // callback gets true, where the first subscription gave false.
    live->handleStatus(probe.last, ChannelStatus::Subscribed, {});
    EXPECT_EQ(live->attempts(), 0);
    EXPECT_FALSE(live->repairAtMs().has_value());
    EXPECT_EQ(probe.readyCalls, (QList<bool>{false, true}));
    // Reports of a replaced channel are ignored.
    auto stale = realtime.channel(QStringLiteral("other"));
    live->handleStatus(stale, ChannelStatus::Closed, {});
    EXPECT_FALSE(live->repairAtMs().has_value());
}

TEST_F(LiveChannelTest, EarlierRepairWins) {
    struct Case {
        const char* name;
        std::function<void(LiveChannel&, Probe&)> schedule;
        int expected;
    };
    // The delays here come from a channel with no attempts yet, so no extra is added: 1 s for a
    // close, 15 s for an error, 12 s for a forced check.
    const QList<Case> cases{
        {"later request does not push back",
         [](LiveChannel& l, Probe& p) {
             l.handleStatus(p.last, ChannelStatus::Closed, {});        // due in 1
             l.handleStatus(p.last, ChannelStatus::ChannelError, {});  // due in 15: ignored
         },
         1},
        {"earlier request replaces",
         [](LiveChannel& l, Probe& p) {
             l.check(true);                                      // due in 12
             l.handleStatus(p.last, ChannelStatus::Closed, {});  // due in 1
         },
         1},
        {"forced check alone", [](LiveChannel& l, Probe&) { l.check(true); }, 12},
    };
    for (const auto& c : cases) {
        Probe probe;
        auto live = make(probe);
        live->start();
        c.schedule(*live, probe);
        EXPECT_EQ(secondsToRebuild(probe), c.expected) << c.name;
        // The keeper and the clock are shared by the cases, so a channel is disposed before the
        // next case moves time; otherwise its pending repairs would still run.
        auto disposing = live->dispose();
        testing_support::run(std::move(disposing));
    }
}

TEST_F(LiveChannelTest, PeriodicTickRepairsOnlyAfterFortySecondsDown) {
    Probe probe;
    auto live = make(probe);
    keeper.start();
    live->start();
    clock.advance(5s);
    clock.advance(30s);  // tick at 30 s: down 30 s, left alone
    EXPECT_EQ(probe.builtAtMs.size(), 1);
    clock.advance(30s);  // tick at 60 s: down 60 s, repaired at once
    EXPECT_EQ(probe.builtAtMs.size(), 2);
    // The clock stands at 65 s, but the build is stamped 60 s: timers run at the moment they are
    // due, even inside a longer advance.
    EXPECT_EQ(probe.builtAtMs.last(), 60000);
}

TEST_F(LiveChannelTest, KeeperDoesNothingWithoutSession) {
    Probe probe;
    auto live = make(probe);
    // With no token the expiry function returns nullopt. The channel still builds once on start,
    // but ten minutes of ticks bring neither a repair nor a renewal.
    token.clear();
    keeper.start();
    live->start();
    clock.advance(10min);
    EXPECT_EQ(probe.builtAtMs.size(), 1);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(LiveChannelTest, TickAfterSleepRenewsAndForcesRepairs) {
    testing_support::LogCapture log;
    Probe probe;
    auto live = make(probe);
    keeper.start();
    live->start();
    expiresAt = clock.nowMs() / 1000 + 900;
    clock.advance(20s);
    clock.jump(10min);  // the computer sleeps; the pending tick fires late
    // The jump moves time without running timers; advancing by zero then runs the overdue tick. It
    // finds 20 + 600 = 620 s gone and 900 - 620 = 280 s left on the session.
    clock.advance(0s);
    EXPECT_EQ(refreshes, 1);  // 900 s left at start, 280 s after the sleep: within the margin
    EXPECT_EQ(probe.builtAtMs.size(), 1);
    EXPECT_EQ(secondsToRebuild(probe), 12);  // forced check of the unhealthy channel
    EXPECT_TRUE(log.lines.contains(QStringLiteral("conexión: Velkaro estuvo parado 620 s; se reconecta")));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("sesión renovada (tras estar parado; quedaban 280 s)")));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("bandeja en tiempo real: se rehace el canal (intento 1)")));
}

TEST_F(LiveChannelTest, TwoRepairsShareOneRefresh) {
    Probe a, b;
    auto first = make(a, QStringLiteral("bandeja en tiempo real"));
    auto second = make(b, QStringLiteral("llamadas en tiempo real"));
    first->start();
    second->start();
    // With only 60 s left, a repair has to renew the session before it opens a channel, and the
    // gate keeps that renewal pending while the second repair arrives.
    expiresAt = clock.nowMs() / 1000 + 60;
    refreshGate = Completer<>();
    first->handleStatus(a.last, ChannelStatus::Closed, {});
    second->handleStatus(b.last, ChannelStatus::Closed, {});
    clock.advance(1s);  // both rebuild now and wait for the renewal
    EXPECT_EQ(refreshes, 1);
    refreshGate->complete();
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return a.builtAtMs.size() == 2 && b.builtAtMs.size() == 2; }));
    EXPECT_EQ(refreshes, 1);
}

TEST_F(LiveChannelTest, DisposeDuringRenewalOpensNothing) {
    Probe probe;
    auto live = make(probe);
    live->start();
    expiresAt = clock.nowMs() / 1000 + 60;
    refreshGate = Completer<>();
    live->handleStatus(probe.last, ChannelStatus::Closed, {});
    clock.advance(1s);
    auto disposing = live->dispose();
    // The disposal finishes while the renewal is still held at the gate, so it does not wait for
    // the renewal.
    testing_support::run(std::move(disposing));
    refreshGate->complete();
    // The condition is never true, so this just runs the event loop for 100 ms and gives the
    // resumed repair time to build a channel if it still would.
    testing_support::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(probe.builtAtMs.size(), 1);
    EXPECT_TRUE(keeper.live().empty());
}

}  // namespace
