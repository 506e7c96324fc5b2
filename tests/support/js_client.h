#pragma once

#include <QString>
#include <QStringList>

// The official JavaScript client, installed with npm into a folder of the build tree on first use,
// for tests that check the gateway against a client nobody here wrote.
namespace testing_support {

inline constexpr char kJsClientVersion[] = "2.109.0";
inline constexpr char kWsVersion[] = "8.18.0";

// Runs a program in `dir` and returns its output (standard error merged in unless told otherwise);
// the exit code is -1 when it timed out or crashed.
QString runProgram(const QString& program, const QStringList& args, const QString& dir, int timeoutMs,
                   int* exitCode, bool mergeErrors = true);

// Makes sure `dir` holds the pinned client and ws; empty on success, npm's output otherwise.
QString ensureJsClient(const QString& dir);

}  // namespace testing_support
