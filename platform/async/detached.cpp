/*
 * Runs coroutines that nobody awaits and sends what they throw to one process-wide handler, or to
 * stderr while none is set.
 */
#include "platform/async/detached.h"

#include <cstdio>

#include "platform/async/errors.h"

namespace {

// A function-local static is built on first use, so the order of static initialisation does not
// matter.
std::function<void(std::exception_ptr)>& handler() {
    static std::function<void(std::exception_ptr)> h;
    return h;
}

// Takes the task by value, so this coroutine's frame owns it until it finishes.
QCoro::Task<> guard(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (...) {
        reportUncaught(std::current_exception());
    }
}

}  // namespace

void setUncaughtErrorHandler(std::function<void(std::exception_ptr)> h) {
    handler() = std::move(h);
}

void reportUncaught(std::exception_ptr error) {
    if (handler()) {
        handler()(error);
    } else {
        std::fprintf(stderr, "ERROR sin capturar: %s\n", qPrintable(errorMessage(error)));
    }
}

void launchDetached(QCoro::Task<> task) {
    guard(std::move(task));
}
