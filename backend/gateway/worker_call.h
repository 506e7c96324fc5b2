#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <utility>

// Hands work to a thread pool and its result back to an object of the main thread, through the
// application's event queue. The gateway does not attach QFuture continuations across threads: with a
// context they race when the work finishes while the continuation is being attached, and that crashed
// the process under load. The context is only looked at on the main thread, so it may go away meanwhile.
namespace worker_call {

// Runs `f` on the main thread soon, unless `context` is gone by then. Safe to call from any thread.
template <typename F>
void post(const QPointer<QObject>& context, F f) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context, f = std::move(f)]() mutable {
            if (context) f();
        },
        Qt::QueuedConnection);
}

// `work()` on `pool`, then `done(result)` on the main thread while `context` lives.
template <typename Work, typename Done>
void run(QThreadPool& pool, QObject* context, Work work, Done done) {
    QPointer<QObject> guard(context);
    pool.start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        post(guard,
             [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

}  // namespace worker_call
