/*
 * Waits and file reads for tests, on the calling thread.
 */
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace testing_support {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    QElapsedTimer watch;
    watch.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero bound.
    while (!done()) {
        if (watch.elapsed() > bound.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the sleep prevents a busy loop.
        QThread::msleep(2);
    }
    return true;
}

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace testing_support
