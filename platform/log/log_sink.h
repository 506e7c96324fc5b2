#pragma once

#include <QString>
#include <functional>

// The one place diagnostics lines go, for code that must not know the application's log file
// (models, platform layers). The application plugs its log in at start; until then, and in tests
// that plug in nothing, lines go to stderr. Callable from any thread; the sink must be too.
using LogSink = std::function<void(const QString& line)>;

// Replaces the sink; an empty one restores stderr.
void setLogSink(LogSink sink);
void logLine(const QString& line);
