#include "app/services/diag_log.h"

#include "platform/async/task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#ifdef Q_OS_WIN
constexpr char kOsName[] = "windows";
#else
constexpr char kOsName[] = "linux";
#endif

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

DiagLog& DiagLog::instance() {
    static DiagLog log(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velkaro_diagnostico.txt")));
    return log;
}

DiagLog::DiagLog(QString path) : path_(std::move(path)) {
    start_.start();
    writer_.setMaxThreadCount(1);
    writer_.setExpiryTimeout(-1);
}

DiagLog::~DiagLog() {
    waitUntilWritten();
    writer_.waitForDone();
    if (fd_ >= 0) ::close(fd_);
}

QCoro::Task<> DiagLog::init() {
    const QByteArray path = QFile::encodeName(path_);
    auto openAndTruncate = [path] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0 && ::fsync(fd) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int fd = co_await async::onWorker(std::move(openAndTruncate));
    if (fd < 0) co_return;  // logging stays off
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
    }
    log(QStringLiteral("--- Velkaro arrancando %1 (%2)")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")),
                 QLatin1String(kOsName)));
}

void DiagLog::log(const QString& text) {
    const QString line = QStringLiteral("[%1s] ").arg(start_.elapsed() / 1000.0, 0, 'f', 2) + text;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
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
        const int fd = fd_;
        lock.unlock();
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0;
        bool full = ok && st.st_size > kMaxBytes;
        if (ok && !full) ok = writeAll(fd, batch) && ::fdatasync(fd) == 0;
        lock.lock();
        if (!ok || full) break;  // a failed batch is lost; a full file takes nothing more this run
    }
    flushing_ = false;
    idle_.notify_all();
}

void DiagLog::waitUntilWritten() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !flushing_; });
}
