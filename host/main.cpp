/*
 * Starts the program: a second start ends at once with code 0, otherwise the app library fills the
 * window before it is shown and the event loop runs.
 */
#include <QApplication>
#include <cstdio>

#include "host/app_loader.h"
#include "host/main_window.h"
#include "host/single_instance.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velkaro"));
    QApplication::setOrganizationName(QStringLiteral("Velkaro"));
    QApplication::setDesktopFileName(QStringLiteral("velkaro"));

    // Declared before the window, so it is destroyed after it and keeps its claim and channel
    // until the program ends.
    SingleInstance single;
    if (single.handedOver()) return 0;

    MainWindow window;
    QObject::connect(&single, &SingleInstance::activationRequested, &window, &MainWindow::bringToFront);

    // The arguments after the program's own path go to the app, which does not use them.
    const QString error = startAppLibrary(&window, argc - 1, argv + 1);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "velkaro: %s\n", qPrintable(error));
        return 1;
    }
    window.show();
    return application.exec();
}
