/*
 * Finds shipped files by looking at the disk on each call, preferring the folder beside the
 * application to a path fixed at compile time.
 */
#include "app/assets_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString assetsDir() {
    const QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets"));
    // A plain file of that name doesn't count.
    if (QFileInfo(beside).isDir()) return beside;
    return QStringLiteral(VELKARO_ASSETS_DIR);  // tests run from the build tree
}

QString assetPath(const QString& relative) {
    return QDir(assetsDir()).filePath(relative);
}
