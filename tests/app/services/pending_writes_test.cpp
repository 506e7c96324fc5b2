/*
 * Runs keyed, delayed writes against a real event loop and records which ones get through. A write
 * is queued under a key with a user and a delay; a later request under that key takes its place,
 * and a user check decides whether it may still run. Pending and running writes are counted apart,
 * because cancelling drops the first kind but has to wait for the second.
 */
#include "app/services/pending_writes.h"

#include <gtest/gtest.h>

#include "platform/async/completer.h"
#include "platform/async/detached.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

struct Fixture {
    QString current = QStringLiteral("ana");
    // The check reads current through this when it is called, so a test can switch the user after
    // scheduling. The captured pointer also means a Fixture must stay where it was built.
    PendingWrites writes{[this](const QString& user) { return user == current; }};
    QStringList written;

    PendingWrites::Write recordAs(const QString& what) {
        return [this, what](QString user) -> QCoro::Task<> {
            written << user + QLatin1Char(':') + what;
            co_return;
        };
    }
};

}  // namespace

TEST(PendingWritesTest, ANewRequestReplacesThePendingOneOfItsKey) {
    Fixture f;
    f.writes.schedule(QStringLiteral("c1"), QStringLiteral("ana"), 10ms, f.recordAs(QStringLiteral("old")));
    f.writes.schedule(QStringLiteral("c1"), QStringLiteral("ana"), 10ms, f.recordAs(QStringLiteral("new")));
    f.writes.schedule(QStringLiteral("c2"), QStringLiteral("ana"), 10ms, f.recordAs(QStringLiteral("other")));
    // Two, not three: "new" took the place of "old" under c1, while c2 has its own entry.
    EXPECT_EQ(f.writes.pendingCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return f.written.size() == 2; }));
    // Both delays are 10ms, so the order of the two writes is not part of the contract.
    f.written.sort();
    EXPECT_EQ(f.written, (QStringList{QStringLiteral("ana:new"), QStringLiteral("ana:other")}));
    EXPECT_EQ(f.writes.pendingCount(), 0);
}

TEST(PendingWritesTest, AWriteOfAUserWhoIsNoLongerSignedInIsDropped) {
    Fixture f;
    f.writes.schedule(QStringLiteral("c1"), QStringLiteral("ana"), 10ms, f.recordAs(QStringLiteral("x")));
    // The switch comes before c1's 10ms are over, so its user no longer matches. c2 waits longer,
    // so c1 has had its turn by the time both counts reach zero.
    f.current = QStringLiteral("bea");
    f.writes.schedule(QStringLiteral("c2"), QStringLiteral("bea"), 30ms, f.recordAs(QStringLiteral("y")));
    ASSERT_TRUE(waitUntil([&] { return f.writes.pendingCount() == 0 && f.writes.runningCount() == 0; }));
    EXPECT_EQ(f.written, QStringList{QStringLiteral("bea:y")});
}

TEST(PendingWritesTest, CancelDropsPendingWritesAndWaitsForTheRunningOne) {
    Fixture f;
    Completer<> release;
    bool finished = false;
    f.writes.schedule(QStringLiteral("slow"), QStringLiteral("ana"), 0ms, [&](QString) -> QCoro::Task<> {
        // Keeps this write in the running state until the test completes release.
        co_await release.future();
        finished = true;
    });
    f.writes.schedule(QStringLiteral("later"), QStringLiteral("ana"), 50ms,
                      f.recordAs(QStringLiteral("later")));
    ASSERT_TRUE(waitUntil([&] { return f.writes.runningCount() == 1; }));

    bool cancelled = false;
    auto cancelling = [&]() -> QCoro::Task<> {
        co_await f.writes.cancelAll();
        cancelled = true;
    };
    launchDetached(cancelling());
    // Checked without turning the event loop: "later" has to be gone as soon as cancelAll starts,
    // while the cancel itself stays suspended on "slow".
    EXPECT_EQ(f.writes.pendingCount(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(cancelled);
    release.complete();
    ASSERT_TRUE(waitUntil([&] { return cancelled; }));
    EXPECT_TRUE(finished);

    f.writes.setHeld(true);
    f.writes.schedule(QStringLiteral("held"), QStringLiteral("ana"), 0ms, f.recordAs(QStringLiteral("held")));
    // A request made while held is dropped at once rather than queued for later.
    EXPECT_EQ(f.writes.pendingCount(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.written.isEmpty());
}
