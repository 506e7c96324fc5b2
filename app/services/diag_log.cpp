/*
 * Collects log lines from any thread and writes them in batches on one background thread. mutex_
 * guards file_, pending_ and flushing_, and flushing_ ensures that at most one pass is queued or
 * running. init() has to succeed first: until file_ is set, log() drops its lines.
 */
#include "app/services/diag_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include "platform/async/task.h"
#include "platform/files/durable_file.h"

namespace {

#ifdef Q_OS_WIN
constexpr char kOsName[] = "windows";
#else
constexpr char kOsName[] = "linux";
#endif

}  // namespace

DiagLog& DiagLog::instance() {
    static DiagLog log(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velkaro_diagnostico.txt")));
    return log;
}

DiagLog::DiagLog(QString path) : path_(std::move(path)) {
    start_.start();
    writer_.setMaxThreadCount(1);
    writer_.setExpiryTimeout(-1);
}

DiagLog::~DiagLog() {
    waitUntilWritten();
    // flushPass() still holds the mutex when it signals idle_, so the thread must be finished
    // before the members are destroyed.
    writer_.waitForDone();
}

QCoro::Task<> DiagLog::init() {
    auto openAndTruncate = [path = path_] {
        auto file = std::make_shared<files::DurableFile>();
        if (!file->open(path, files::DurableFile::Mode::Truncate) || !file->sync()) file.reset();
        return file;
    };
    auto opening = async::onWorker(std::move(openAndTruncate));
    std::shared_ptr<files::DurableFile> opened = co_await opening;
    if (!opened) co_return;  // logging stays off
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(opened);
    }
    log(QStringLiteral("--- Velkaro arrancando %1 (%2)")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")),
                 QLatin1String(kOsName)));
}

void DiagLog::log(const QString& text) {
    // Stamped before waiting for the lock; 1534 ms becomes "[1.53s] ".
    const QString line = QStringLiteral("[%1s] ").arg(start_.elapsed() / 1000.0, 0, 'f', 2) + text;
    std::lock_guard lock(mutex_);
    if (!file_) return;
    pending_.append(line);
    if (flushing_) return;  // the running pass picks it up
    flushing_ = true;
    writer_.start([this] { flushPass(); });
}

void DiagLog::flushPass() {
    std::unique_lock lock(mutex_);
    while (!pending_.isEmpty()) {
        const QByteArray batch = (pending_.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
        pending_.clear();
        files::DurableFile& file = *file_;
        // Released during disk work, so log() can go on queuing lines; the loop picks them up
        // afterwards.
        lock.unlock();
        const qint64 size = file.size();
        bool ok = size >= 0;
        // Checked before writing: at exactly 1048576 bytes a batch is still written whole, one
        // byte more and it is dropped.
        const bool full = ok && size > kMaxBytes;
        if (ok && !full) ok = file.write(batch) && file.syncData();
        lock.lock();
        if (!ok || full) break;  // a failed batch is lost; a full file takes nothing more this run
    }
    // Lowered under the same lock that found pending_ empty, so a line added next sees false and
    // starts a new pass.
    flushing_ = false;
    idle_.notify_all();
}

void DiagLog::waitUntilWritten() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !flushing_; });
}
