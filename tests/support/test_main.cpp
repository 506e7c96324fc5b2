#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QStandardPaths>

// One QApplication per test program; preferences and app data go to a test-only folder.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    // One data folder per test program, so programs running in parallel never share preferences.
    QApplication::setApplicationName(QStringLiteral("VelkaroTests-") +
                                     QFileInfo(QString::fromLocal8Bit(argv[0])).fileName());
    QApplication::setOrganizationName(QStringLiteral("Velkaro"));
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // Coroutines resumed by a test's last teardown (a destroyed navigator completes its routes)
    // run now, so their frames end before the process does.
    for (int pass = 0; pass < 20; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return failed;
}
