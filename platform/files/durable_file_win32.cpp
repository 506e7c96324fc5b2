/*
 * Does the durable file operations through the Win32 API. The object keeps one file handle from
 * opening to closing, and the other calls act on it; failures store the text for GetLastError and
 * return false, or -1 for the size. The mode matters after opening too, because appending is done
 * by moving the file pointer before each write() call.
 */
#include <windows.h>

#include <QDir>
#include <algorithm>

#include "platform/files/durable_file.h"
#include "platform/win32/replace_file.h"

namespace files {

namespace {

// Qt paths use forward slashes; the Win32 calls here get backslashes and wide characters.
std::wstring nativePath(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

QString systemError(DWORD code) {
    return QString::fromStdString(win32::errorText(code));
}

// The handle is stored as an integer, so the shared header needs no Windows types.
// INVALID_HANDLE_VALUE is -1, the same value as kClosed.
HANDLE handleOf(qintptr h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

DurableFile::~DurableFile() {
    close();
}

// Must run before another system call can replace the last error code.
bool DurableFile::fail() {
    error_ = systemError(GetLastError());
    return false;
}

bool DurableFile::open(const QString& path, Mode mode) {
    close();
    mode_ = mode;
    // CREATE_ALWAYS empties an existing file, OPEN_ALWAYS keeps its content and creates a missing
    // one, and OPEN_EXISTING fails when there is none.
    const DWORD disposition = mode == Mode::Truncate                         ? CREATE_ALWAYS
                              : mode == Mode::Append || mode == Mode::Update ? OPEN_ALWAYS
                                                                             : OPEN_EXISTING;
    // Deleting and renaming stay allowed while it is open, as on other systems.
    const HANDLE h = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    handle_ = reinterpret_cast<qintptr>(h);
    return true;
}

qint64 DurableFile::size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(handle_), &size)) {
        fail();
        return -1;
    }
    return size.QuadPart;
}

bool DurableFile::truncate(qint64 size) {
    LARGE_INTEGER at{};
    at.QuadPart = size;
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to move first. It stays
    // there, and outside Append mode the next write starts at the new end.
    return (SetFilePointerEx(handleOf(handle_), at, nullptr, FILE_BEGIN) &&
            SetEndOfFile(handleOf(handle_))) ||
           fail();
}

bool DurableFile::seek(qint64 offset) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    return SetFilePointerEx(handleOf(handle_), at, nullptr, FILE_BEGIN) || fail();
}

bool DurableFile::write(QByteArrayView bytes) {
    if (mode_ == Mode::Append) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handleOf(handle_), zero, nullptr, FILE_END)) return fail();
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so a piece is at most 1 GiB: 2.5 GiB goes out as 1, 1
        // and 0.5.
        const DWORD chunk = DWORD(std::min<qsizetype>(bytes.size() - done, 1 << 30));
        DWORD written = 0;
        // A success that wrote nothing also counts as a failure, since the loop would otherwise
        // never advance.
        if (!WriteFile(handleOf(handle_), bytes.data() + done, chunk, &written, nullptr) || written == 0)
            return fail();
        done += written;
    }
    return true;
}

bool DurableFile::sync() {
    return FlushFileBuffers(handleOf(handle_)) || fail();
}

// Uses the full flush, which covers the data and the metadata needed to read it back.
bool DurableFile::syncData() {
    return sync();
}

void DurableFile::close() {
    if (handle_ != kClosed) CloseHandle(handleOf(handle_));
    handle_ = kClosed;
}

bool replaceFile(const QString& from, const QString& to, QString* error) {
    std::string reason;
    if (win32::replaceFile(nativePath(from), nativePath(to), &reason)) return true;
    if (error) *error = QStringLiteral("MoveFileEx: ") + QString::fromStdString(reason);
    return false;
}

}  // namespace files
