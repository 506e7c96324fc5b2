/*
 * Checks timers on two clocks: a manual one, where time moves by advance() and exact milliseconds
 * can be asserted, and the system one, which is polled through the event loop.
 */
#include "platform/async/clock.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

TEST(ManualClockTest, RunsDueTimersInOrderAndHonoursCancel) {
    ManualClock clock;
    const qint64 start = clock.nowMs();
    QStringList ran;
    auto a = clock.after(3s, [&] { ran << QStringLiteral("a@%1").arg(clock.nowMs() - start); });
    auto b = clock.after(1s, [&] {
        ran << QStringLiteral("b@%1").arg(clock.nowMs() - start);
        // A timer added while running still fires within the same advance.
        clock.after(1s, [&] { ran << QStringLiteral("c@%1").arg(clock.nowMs() - start); }).release();
    });
    auto dropped = clock.after(2s, [&] { ran << QStringLiteral("dropped"); });
    dropped.cancel();
    // b runs at 1000 and sets c for 1000 + 1000 = 2000, still ahead of a at 3000, though a was
    // added first.
    clock.advance(5s);
    EXPECT_EQ(ran,
              (QStringList{QStringLiteral("b@1000"), QStringLiteral("c@2000"), QStringLiteral("a@3000")}));
    EXPECT_EQ(clock.nowMs() - start, 5000);
}

TEST(SystemClockTest, TimerFiresAndCancelledTimerDoesNot) {
    bool fired = false, cancelledFired = false;
    auto keep = Clock::system().after(10ms, [&] { fired = true; });
    {
        // No cancel() here: destroying the handle at the end of the scope must be enough.
        auto cancelled = Clock::system().after(10ms, [&] { cancelledFired = true; });
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return fired; }));
    // Waits out the full 50 ms, well past the 10 ms timer.
    testing_support::waitUntil([] { return false; }, 50ms);
    EXPECT_FALSE(cancelledFired);
}

}  // namespace
