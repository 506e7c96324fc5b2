#include <QApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One QApplication per test program; preferences and app data go to a test-only folder.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    // One data folder per test program, so programs running in parallel never share preferences.
    QApplication::setApplicationName(QStringLiteral("VelkaroTests-") + QFileInfo(QString::fromLocal8Bit(argv[0])).fileName());
    QApplication::setOrganizationName(QStringLiteral("Velkaro"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
