#include "platform/log/log_sink.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const LogSink>& currentSink() {
    static std::shared_ptr<const LogSink> sink;
    return sink;
}

}  // namespace

void setLogSink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(next);
}

void logLine(const QString& line) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    // Called outside the lock, so a sink may log or be replaced from within.
    if (sink) {
        (*sink)(line);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(line));
    }
}
