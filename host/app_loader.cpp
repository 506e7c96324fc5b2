/*
 * Loads a shared library from the data folder beside the executable, looks up its entry function
 * and calls it with the window; a failed load or lookup comes back as text.
 */
#include "host/app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

QString startAppLibrary(QWidget* window, int argc, char** argv) {
    using Entry = int (*)(QWidget*, int, char**);
    // Built from the executable's own folder, so the current working directory does not matter.
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("data/") + QStringLiteral(VELKARO_APP_LIBRARY));
    static QLibrary library;  // stays loaded for the life of the process
    library.setFileName(path);
    if (!library.load()) return library.errorString();
    auto entry = reinterpret_cast<Entry>(library.resolve("velkaro_app_start"));
    if (!entry) return QStringLiteral("velkaro_app_start no encontrado en ") + path;
    entry(window, argc, argv);
    return {};
}
