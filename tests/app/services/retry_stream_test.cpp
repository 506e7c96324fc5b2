/*
 * Feeds a retrying stream from a fake backend and moves a manual clock by hand, so the pauses
 * between reopens can be measured without waiting. Listening opens the first subscription; an
 * error, an end or a throwing open leads to a new one after a growing pause, while the listener
 * sees just the data. The backend keeps its controllers in order of opening, so the last one is
 * the live subscription. Cancels of replaced subscriptions are deferred, so the event loop must
 * turn before they are counted or the backend is destroyed.
 */
#include "app/services/retry_stream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <stdexcept>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// A backend stand-in: each open() is one subscription the test can feed, fail or close.
struct Backend {
    QList<StreamController<int>> opened;
    int cancelled = 0;

    Stream<int> open() {
        opened.append(StreamController<int>());
        auto stream = opened.last().stream();
        // Wraps the controller's stream so that a cancel from the code under test is counted
        // before it is passed on.
        return Stream<int>([this, stream](Sink<int> sink) {
            // Held by shared pointer so the cancel closure keeps the inner subscription alive for
            // as long as the outer one exists.
            auto inner =
                std::make_shared<Subscription>(stream.listen(sink.onData, sink.onError, sink.onDone));
            return Subscription([this, inner] {
                ++cancelled;
                inner->cancel();
            });
        });
    }
    void fail() { opened.last().addError(std::make_exception_ptr(std::runtime_error("red caída"))); }
};

class RetryStreamTest : public ::testing::Test {
protected:
    ManualClock clock;
    Backend backend;
    QList<int> seen;

    // Deferred cancels of replaced subscriptions run before the backend goes away.
    void TearDown() override { QCoreApplication::processEvents(); }

    // Keep the returned subscription in a local for the length of the test. Its error and end
    // handlers fail the test, so any use of this helper also checks that retries stay hidden from
    // the listener.
    Subscription listen() {
        auto stream =
            retrying<int>([this] { return backend.open(); }, QStringLiteral("messagesStream"), clock);
        return stream.listen([this](int v) { seen << v; },
                             [](std::exception_ptr) { ADD_FAILURE() << "errors never reach the listener"; },
                             [] { ADD_FAILURE() << "the stream never ends by itself"; });
    }
    // Seconds until the next reopen after a failure.
    int secondsUntilReopen() {
        // Advances in steps of one second and stops at the step that reopens, so no healthy time
        // builds up on the new subscription. Gives -1 if a whole minute passes without a reopen.
        const int before = backend.opened.size();
        for (int s = 1; s <= 60; ++s) {
            clock.advance(1s);
            if (backend.opened.size() > before) return s;
        }
        return -1;
    }
};

TEST_F(RetryStreamTest, FailuresBackOffTwoFourEightSixteenThenThirty) {
    auto sub = listen();
    ASSERT_EQ(backend.opened.size(), 1);
    QList<int> delays;
    // Seven rounds reach past the cap: the pause doubles from 2 to 16, then stays at 30 instead of
    // going to 32.
    for (int i = 0; i < 7; ++i) {
        backend.fail();
        delays << secondsUntilReopen();
    }
    EXPECT_EQ(delays, (QList<int>{2, 4, 8, 16, 30, 30, 30}));
    // The cancels are deferred, so the count is complete after the loop has turned.
    QCoreApplication::processEvents();
    EXPECT_EQ(backend.cancelled, 7);  // every failed subscription was dropped
}

TEST_F(RetryStreamTest, ErrorAndEndOfOneSubscriptionRetryOnce) {
    auto sub = listen();
    backend.fail();
    // The same subscription now reports a second reason to retry. If both counted, the pause would
    // be 4 or a third subscription would show up during the 60 seconds below.
    backend.opened.last().close();
    EXPECT_EQ(secondsUntilReopen(), 2);
    clock.advance(60s);
    EXPECT_EQ(backend.opened.size(), 2);
}

TEST_F(RetryStreamTest, DataPassesThroughAndDelayResetsOnlyAfterThirtyHealthySeconds) {
    auto sub = listen();
    // A value alone does not reset the pause: no time passes before the failure, so the next pause
    // is still 4.
    backend.opened.last().add(1);
    backend.fail();
    EXPECT_EQ(secondsUntilReopen(), 2);
    backend.fail();
    EXPECT_EQ(secondsUntilReopen(), 4);

    // A snapshot followed at once by a failure keeps growing the pause.
    backend.opened.last().add(2);
    backend.fail();
    EXPECT_EQ(secondsUntilReopen(), 8);

    // Healthy for 30 seconds: the series starts again at 2.
    backend.opened.last().add(3);
    // Just over the 30 second mark. Without the reset the next pause would be 16.
    clock.advance(31s);
    backend.fail();
    EXPECT_EQ(secondsUntilReopen(), 2);
    EXPECT_EQ(seen, (QList<int>{1, 2, 3}));
}

TEST_F(RetryStreamTest, CancelStopsAPendingRetry) {
    auto sub = listen();
    backend.fail();
    sub.cancel();
    // Longer than the largest pause, so a retry that outlived the cancel would have fired by now.
    clock.advance(120s);
    EXPECT_EQ(backend.opened.size(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(RetryStreamTest, AThrowingOpenIsRetriedLikeAFailure) {
    // Listening uses up the first throw and the retry at 2s the second, so the open that works
    // comes 4s later.
    int throwsLeft = 2;
    testing_support::LogCapture log;
    auto stream = retrying<int>(
        [&] {
            if (throwsLeft-- > 0) throw std::runtime_error("sin sesión");
            return backend.open();
        },
        QStringLiteral("x"), clock);
    auto sub = stream.listen([this](int v) { seen << v; });
    // The throw inside listen does not reach the caller; it turns into a scheduled retry.
    EXPECT_TRUE(backend.opened.isEmpty());
    clock.advance(2s);  // the retry throws too, inside the timer
    EXPECT_TRUE(backend.opened.isEmpty());
    clock.advance(4s);
    ASSERT_EQ(backend.opened.size(), 1);
    backend.opened.last().add(5);
    EXPECT_EQ(seen, QList<int>{5});
    EXPECT_EQ(log.lines.value(0), QStringLiteral("x: no se pudo abrir (sin sesión), reintento en 2s"));
}

TEST_F(RetryStreamTest, NothingOpensBeforeListen) {
    auto stream = retrying<int>([this] { return backend.open(); }, QStringLiteral("x"), clock);
    EXPECT_TRUE(backend.opened.isEmpty());
}

TEST(RetryStreamLogTest, LogsReasonAndDelay) {
    ManualClock clock;
    Backend backend;
    testing_support::LogCapture log;
    auto sub = retrying<int>([&] { return backend.open(); }, QStringLiteral("reactionsStream"), clock)
                   .listen([](int) {});
    backend.fail();
    clock.advance(2s);
    // An end without an error counts as a failure too. The second subscription had no healthy
    // time, so the pause goes on to 4s.
    backend.opened.last().close();
    // This test has no fixture teardown, so it turns the loop itself while backend is still alive.
    QCoreApplication::processEvents();
    EXPECT_EQ(log.lines,
              (QStringList{QStringLiteral("reactionsStream: se cortó (red caída), reintento en 2s"),
                           QStringLiteral("reactionsStream: el servidor cerró el canal, reintento en 4s")}));
}

}  // namespace
