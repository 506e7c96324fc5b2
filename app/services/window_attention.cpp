#include "app/services/window_attention.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#ifdef _WIN32
#include "platform/win32/main_window.h"
#endif

QWidget* WindowAttention::mainWindow() {
    static QPointer<QWidget> remembered;
    if (remembered) return remembered;
    QWidget* byName = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() != QLatin1String(kMainWindowName)) continue;
        if (w->windowTitle() == QLatin1String(kProductTitle)) return remembered = w;
        if (!byName) byName = w;
    }
    return remembered = byName;
}

void WindowAttention::setTitle(const QString& title) {
#ifdef _WIN32
    // Qt registers its own window classes, so the window of the program's class may not exist;
    // Qt's handle of the same window is the fallback.
    void* window = win32::mainWindow();
    if (!window)
        if (QWidget* w = mainWindow()) window = reinterpret_cast<void*>(w->winId());
    win32::setWindowTitle(window, title.toStdWString());
#else
    if (QWidget* w = mainWindow()) w->setWindowTitle(title);
#endif
}
