#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One QApplication per test program; preferences and app data go to a test-only folder.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VelkaroTests"));
    QApplication::setOrganizationName(QStringLiteral("Velkaro"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
