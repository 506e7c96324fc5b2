#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <utility>

// Hands work to a thread pool and its result back to the thread that asked, through that thread's
// event queue. The gateway does not attach QFuture continuations across threads: with a context they
// race when the work finishes while the continuation is being attached, and that crashed the process
// under load. The context is only looked at on its own thread, so it may go away meanwhile.
namespace worker_call {

// An object of the calling thread that outlives every answer posted to it: the application on the main
// thread, and on any other thread one made for it and never deleted (an answer may still be posted
// after the thread ends, at shutdown).
QObject* anchorHere();

// Runs `f` soon on `anchor`'s thread, unless `context` is gone by then. Safe to call from any thread.
template <typename F>
void post(QObject* anchor, const QPointer<QObject>& context, F f) {
    QMetaObject::invokeMethod(
        anchor,
        [context, f = std::move(f)]() mutable {
            if (context) f();
        },
        Qt::QueuedConnection);
}

// `work()` on `pool`, then `done(result)` on the calling thread while `context` (of that thread) lives.
template <typename Work, typename Done>
void run(QThreadPool& pool, QObject* context, Work work, Done done) {
    QPointer<QObject> guard(context);
    QObject* anchor = anchorHere();
    pool.start([anchor, guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        post(anchor, guard,
             [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

}  // namespace worker_call
