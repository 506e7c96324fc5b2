#pragma once

#include <QStringList>

#include "platform/log/log_sink.h"

namespace testing_support {

// Collects the lines logged while it lives; the test program's own, never a file that other
// test programs running beside it share.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](const QString& line) { lines << line; });
    }
    ~LogCapture() { setLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines;
};

}  // namespace testing_support
