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
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    const QString temp = QFileInfo(tempPath).absoluteFilePath();

    files::DurableFile file;
    auto fail = [&](const char* step) {
        if (error) *error = QLatin1String(step) + QStringLiteral(": ") + file.errorString();
        file.close();
        QFile::remove(temp);
        return false;
    };
    if (!file.open(temp, files::DurableFile::Mode::Truncate)) {
        if (error) *error = QStringLiteral("open: ") + file.errorString();
        return false;
    }
    if (!file.write(bytes)) return fail("write");
    if (!file.sync()) return fail("fsync");
    file.close();
    if (!files::replaceFile(temp, info.absoluteFilePath(), error)) {
        QFile::remove(temp);
        return false;
    }
    return true;
}
