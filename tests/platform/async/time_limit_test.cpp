/*
 * Tests how pending work is cut short: by a time limit, by run()'s own timeout, or by the end of
 * its owner. The work is a coroutine waiting on a Completer that the test settles by hand, and the
 * limit runs on a ManualClock, so the order of answer, failure and limit is chosen rather than
 * raced.
 */
#include "platform/async/time_limit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <stdexcept>

#include "platform/async/lifetime.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using testing_support::run;

namespace {

// Its own type lets outcomeOf tell the limit from other failures; it derives from std::exception,
// so its catch must stand first.
struct Limit : std::runtime_error {
    Limit() : std::runtime_error("limit") {}
};

// Settles `gate` with a value or a failure when told; until then the work is pending.
QCoro::Task<int> gated(Completer<int> gate) {
    // gate is a by-value parameter, so the coroutine frame keeps its own handle while suspended.
    co_return co_await gate.future();
}

QString outcomeOf(QCoro::Task<int> task) {
    try {
        // The 5 s is real time and only stops a hang; the limit under test runs on the manual
        // clock.
        return QString::number(run(std::move(task), 5s));
    } catch (const Limit&) {
        return QStringLiteral("limit");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

TEST(WithinLimitTest, TheFirstToSettleWins) {
    enum class First { Answer, Failure, Limit };
    struct Case {
        const char* name;
        First first;
        QString outcome;
        bool aborted;
    };
    const Case cases[] = {
        {"answer before the limit", First::Answer, QStringLiteral("7"), false},
        {"failure before the limit", First::Failure, QStringLiteral("roto"), false},
        {"limit before the answer", First::Limit, QStringLiteral("limit"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Completer<int> gate;
        AbortSignal abort;
        auto limited = async::withinLimit(gated(gate), 1s, abort, std::make_exception_ptr(Limit{}), clock);
        switch (c.first) {
            case First::Answer:
                gate.complete(7);
                break;
            case First::Failure:
                gate.completeError(std::make_exception_ptr(std::runtime_error("roto")));
                break;
            case First::Limit:
                clock.advance(1s);
                break;
        }
        EXPECT_EQ(outcomeOf(std::move(limited)), c.outcome);
        // The loser settling afterwards changes nothing, and no timer is left behind.
        clock.advance(1s);
        // Only in the limit case is the gate still open here, so 8 arrives late; in the other two
        // the first outcome stands.
        gate.complete(8);
        QCoreApplication::processEvents();
        EXPECT_EQ(abort.aborted(), c.aborted);
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

TEST(RunTest, ATaskThatNeverEndsFailsInsteadOfHanging) {
    Completer<int> never;
    EXPECT_THROW(run(gated(never), 50ms), std::runtime_error);
    // Settled late, the task ends into state it shares with run(), not into run()'s gone frame.
    never.complete(1);
    QCoreApplication::processEvents();
    Completer<int> settled;
    settled.complete(7);
    EXPECT_EQ(run(gated(settled), 50ms), 7);
}

TEST(LifetimeTest, TokensAndGuardedCallbacksEndWithTheOwner) {
    int calls = 0;
    std::function<void(int)> callback;
    LifeToken token;
    {
        Lifetime life;
        token = life.token();
        callback = life.guard([&](int n) { calls += n; });
        callback(2);
        EXPECT_TRUE(token);
    }
    // The owner is gone, so the guarded call does nothing and calls stays 2 rather than becoming
    // 5.
    callback(3);
    EXPECT_FALSE(token);
    EXPECT_EQ(calls, 2);

    Lifetime early;
    auto t = early.token();
    // end() has the same effect on tokens while the object itself still exists.
    early.end();
    EXPECT_FALSE(t);
    EXPECT_TRUE(early.ended());
}

}  // namespace
