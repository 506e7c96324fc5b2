#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace files {
class DurableFile;
}

// The plain-text diagnostics file beside the program: truncated at start, capped at 1 MiB,
// one "[<seconds>s] <text>" line per entry. log() never blocks and never fails.
class DiagLog {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    static DiagLog& instance();
    // Shorthand for instance().log(text).
    static void write(const QString& text) { instance().log(text); }

    explicit DiagLog(QString path);
    ~DiagLog();
    DiagLog(const DiagLog&) = delete;
    DiagLog& operator=(const DiagLog&) = delete;

    QCoro::Task<> init();
    void log(const QString& text);

    // Blocks until every queued line has been handled (tests, and before a wipe).
    void waitUntilWritten();
    const QString& path() const { return path_; }
    // Milliseconds since this log was created: the zero of every time stamp.
    qint64 elapsedMs() const { return start_.elapsed(); }

private:
    void flushPass();

    QString path_;
    QElapsedTimer start_;
    QThreadPool writer_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<files::DurableFile> file_;
    QStringList pending_;
    bool flushing_ = false;
};
