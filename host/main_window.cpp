/*
 * Gives the window its fixed name, title and starting size, and raises it on request.
 */
#include "host/main_window.h"

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(kWindowClass));
    setWindowTitle(QString::fromLatin1(kTitle));
    resize(1200, 800);
    setMinimumSize(360, 480);
}

void MainWindow::bringToFront() {
    // Only for a minimised window: showNormal() would also shrink a maximised one.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}
