/*
 * Tests the building blocks that carry values between coroutines and callbacks: streams,
 * completers, observables, detached tasks and worker tasks. Streams and observables deliver within
 * the call itself, so those tests assert at once; a test that depends on a timer or a worker
 * instead drives the event loop through run or waitUntil. Subscriptions are held in locals because
 * destroying one cancels it.
 */
#include "platform/async/stream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/async/completer.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/async/observable.h"
#include "platform/async/task.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

TEST(StreamTest, ControllerBroadcastsAndCancelStopsDelivery) {
    StreamController<int> controller;
    QList<int> a, b;
    auto subA = controller.stream().listen([&](int v) { a << v; });
    {
        auto subB = controller.stream().listen([&](int v) { b << v; });
        controller.add(1);
    }
    controller.add(2);
    subA.cancel();
    controller.add(3);
    EXPECT_EQ(a, (QList<int>{1, 2}));
    EXPECT_EQ(b, (QList<int>{1}));
    EXPECT_FALSE(controller.hasListener());
}

TEST(StreamTest, ListenerMayCancelItselfWhileDelivered) {
    StreamController<int> controller;
    QList<int> seen;
    Subscription sub;
    // sub is declared first because the callback captures it by reference; it is used only on
    // delivery, after the assignment.
    sub = controller.stream().listen([&](int v) {
        seen << v;
        sub.cancel();
    });
    Subscription other = controller.stream().listen([&](int v) { seen << v * 10; });
    controller.add(1);
    controller.add(2);
    // The first add gives 1 and then 10, so cancelling mid-delivery does not skip the next
    // listener; the second add gives 20 alone.
    EXPECT_EQ(seen, (QList<int>{1, 10, 20}));
}

TEST(StreamTest, ColdStreamStartsPerListenAndStopsOnCancel) {
    int started = 0, stopped = 0;
    Stream<int> s([&](Sink<int> sink) {
        ++started;
        // Data is sent before the subscription is returned, so a listener gets it during listen().
        sink.onData(started);
        return Subscription([&] { ++stopped; });
    });
    QList<int> seen;
    {
        auto one = s.map([](int v) { return v * 2; }).listen([&](int v) { seen << v; });
        auto two = s.where([](int v) { return v > 1; }).listen([&](int v) { seen << v; });
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(stopped, 2);
    // The first listen emits 1, doubled to 2; the second emits 2, which passes v > 1.
    EXPECT_EQ(seen, (QList<int>{2, 2}));
}

TEST(StreamTest, ErrorsAndCloseReachListeners) {
    StreamController<int> controller;
    QString error;
    bool done = false;
    auto sub = controller.stream().listen([](int) {}, [&](std::exception_ptr e) { error = errorMessage(e); },
                                          [&] { done = true; });
    controller.addError(std::make_exception_ptr(std::runtime_error("boom")));
    controller.close();
    EXPECT_EQ(error, QStringLiteral("boom"));
    EXPECT_TRUE(done);
    bool lateDone = false;
    // A listener that comes after close() gets its done call inside listen().
    auto late = controller.stream().listen([](int) {}, {}, [&] { lateDone = true; });
    EXPECT_TRUE(lateDone);
}

TEST(CompleterTest, ManyWaitersGetTheValueOrTheError) {
    Completer<int> c;
    auto first = c.future();
    auto second = c.future();
    // The lambda holds a copy of c, yet completing the copy settles the futures taken from c:
    // copies share one state.
    QTimer::singleShot(10, [c]() mutable { c.complete(7); });
    EXPECT_EQ(run(std::move(first)), 7);
    EXPECT_EQ(run(std::move(second)), 7);
    EXPECT_EQ(run(c.future()), 7);  // already completed

    Completer<> failing;
    failing.completeError(std::make_exception_ptr(UserError(QStringLiteral("No."))));
    failing.complete();  // ignored: first outcome wins
    EXPECT_THROW(run(failing.future()), UserError);
}

TEST(ObservableTest, NotifiesOnlyOnChange) {
    Observable<QString> value(QStringLiteral("a"));
    int changes = 0;
    QObject::connect(&value, &Notifier::changed, [&] { ++changes; });
    value.set(QStringLiteral("a"));
    value.set(QStringLiteral("b"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(value.value(), QStringLiteral("b"));
}

TEST(DetachedTest, UncaughtFailureReachesTheHandler) {
    QString seen;
    // The handler stays installed and refers to the local seen, so it is cleared before the test
    // ends.
    setUncaughtErrorHandler([&](std::exception_ptr e) { seen = errorMessage(e); });
    launchDetached([]() -> QCoro::Task<> {
        // Suspending first makes the throw happen after launchDetached has returned, when no
        // caller is left to catch it.
        co_await async::delay(std::chrono::milliseconds(5));
        throw std::runtime_error("fallo tardío");
    }());
    EXPECT_TRUE(waitUntil([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen, QStringLiteral("fallo tardío"));
    setUncaughtErrorHandler({});
}

TEST(TaskTest, WorkerFailureIsRethrown) {
    EXPECT_EQ(run(async::onWorker([] { return 41 + 1; })), 42);
    EXPECT_THROW(run(async::onWorker([] { throw std::runtime_error("x"); })), std::exception);
}

}  // namespace
