/*
 * Writes files through raw POSIX descriptors so that content and renames can be forced to the
 * disk. An object holds at most one descriptor: opening closes the earlier one, the other calls
 * act on it, and closing or destruction releases it. A failed call stores the system's reason and
 * returns false, or -1 for the size.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/files/durable_file.h"

namespace files {

namespace {

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

DurableFile::~DurableFile() {
    close();
}

// Call this straight after the failing call, before anything else can change errno. It returns
// false so that it can end a condition or a return statement.
bool DurableFile::fail() {
    error_ = systemError();
    return false;
}

bool DurableFile::open(const QString& path, Mode mode) {
    close();
    mode_ = mode;
    int flags = O_WRONLY | O_CLOEXEC;
    switch (mode) {
        case Mode::Truncate:
            flags |= O_CREAT | O_TRUNC;
            break;
        case Mode::Append:
            flags |= O_CREAT | O_APPEND;
            break;
        case Mode::Existing:
            break;
        case Mode::Update:
            flags |= O_CREAT;
            break;
    }
    // The 0600 mode counts only when the file is created; an existing file keeps its permissions.
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0) return fail();
    handle_ = fd;
    return true;
}

qint64 DurableFile::size() {
    struct stat st {};
    if (::fstat(int(handle_), &st) != 0) {
        fail();
        return -1;
    }
    return st.st_size;
}

bool DurableFile::truncate(qint64 size) {
    return ::ftruncate(int(handle_), off_t(size)) == 0 || fail();
}

bool DurableFile::seek(qint64 offset) {
    return ::lseek(int(handle_), off_t(offset), SEEK_SET) == off_t(offset) || fail();
}

bool DurableFile::write(QByteArrayView bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // The system may take only part of the bytes: if 4096 of 10000 go first, the next call
        // starts at 4096 with 5904 left. A call interrupted by a signal before writing anything is
        // repeated.
        const ssize_t n = ::write(int(handle_), bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        done += n;
    }
    return true;
}

bool DurableFile::sync() {
    return ::fsync(int(handle_)) == 0 || fail();
}

bool DurableFile::syncData() {
    return ::fdatasync(int(handle_)) == 0 || fail();
}

void DurableFile::close() {
    if (handle_ != kClosed) ::close(int(handle_));
    // Marks the object closed, so a second close() does nothing.
    handle_ = kClosed;
}

bool replaceFile(const QString& from, const QString& to, QString* error) {
    // rename swaps the target in one step, but only within one file system; across two it fails
    // and the target stays as it was.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error) *error = QStringLiteral("rename: ") + systemError();
        return false;
    }
    // The rename itself is durable once its folder is.
    const int dir = ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace files
