/*
 * Writes new content to a temporary file, flushes it and moves it over the target. The overloads
 * funnel into the last one: the first picks the temporary name, the second wraps the bytes in a
 * callback that writes them as one piece. Once the temporary file is open, a failure on the way
 * removes it again.
 */
#include "platform/prefs/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/files/durable_file.h"

bool writeFileAtomically(const QString& path, QByteArrayView bytes, QString* error) {
    return writeFileAtomically(path, bytes, QFileInfo(path).absoluteFilePath() + QStringLiteral(".tmp"),
                               error);
}

bool writeFileAtomically(const QString& path, QByteArrayView bytes, const QString& tempPath, QString* error) {
    auto fill = [bytes](const FileWriter& write) { return write(bytes); };
    return writeFileAtomically(path, fill, tempPath, error);
}

bool writeFileAtomically(const QString& path, const std::function<bool(const FileWriter&)>& fill,
                         const QString& tempPath, QString* error) {
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    const QString temp = QFileInfo(tempPath).absoluteFilePath();

    files::DurableFile file;
    auto fail = [&](const QString& step) {
        if (error) *error = step + QStringLiteral(": ") + file.errorString();
        file.close();
        QFile::remove(temp);
        return false;
    };
    if (!file.open(temp, files::DurableFile::Mode::Truncate)) {
        if (error) *error = QStringLiteral("open: ") + file.errorString();
        return false;
    }
    // Keeps the result of the latest write, to tell why the callback gave up: false means the disk
    // refused a piece, true means the callback stopped by its own choice.
    bool written = true;
    const FileWriter write = [&](QByteArrayView piece) { return written = file.write(piece); };
    if (!fill(write)) {
        if (written) {
            if (error) *error = QStringLiteral("cancelado");
            file.close();
            QFile::remove(temp);
            return false;
        }
        return fail(QStringLiteral("write"));
    }
    // The content has to be on the disk before the move. In the other order a crash could leave
    // the target's name on a file whose data never arrived.
    if (!file.sync()) return fail(QStringLiteral("fsync"));
    file.close();
    if (!files::replaceFile(temp, info.absoluteFilePath(), error)) {
        QFile::remove(temp);
        return false;
    }
    return true;
}
