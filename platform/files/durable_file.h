#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

// The few file operations whose durability or atomicity Qt does not give: writes flushed to the
// disk, truncation in place and a move that replaces its target. One implementation per system.
namespace files {

class DurableFile {
public:
    enum class Mode {
        Truncate,  // created or emptied, for this user only
        Append,    // created for this user only when missing; every write goes to the end
        Existing,  // must exist; writes start at the beginning
        Update,    // created for this user only when missing; writes go where seek() puts them
    };

    DurableFile() = default;
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    bool open(const QString& path, Mode mode);
    bool isOpen() const { return handle_ != kClosed; }
    // -1 when it cannot be read.
    qint64 size();
    bool truncate(qint64 size);
    // Where the next write goes (not in Append mode).
    bool seek(qint64 offset);
    // All of the bytes, or false.
    bool write(QByteArrayView bytes);
    // Data and metadata on the disk.
    bool sync();
    // Only the data (and what is needed to read it back).
    bool syncData();
    void close();
    // The system's reason for the last failure.
    const QString& errorString() const { return error_; }

private:
    bool fail();

    static constexpr qintptr kClosed = -1;
    qintptr handle_ = kClosed;
    Mode mode_ = Mode::Truncate;
    QString error_;
};

// Moves `from` over `to`, replacing an existing target, and makes the move durable.
bool replaceFile(const QString& from, const QString& to, QString* error);

}  // namespace files
