#pragma once

#include <QString>
#include <QWidget>

// What the window shows when a start-up step failed: which step, why, and where the log is.
class StartupFailurePage : public QWidget {
    Q_OBJECT
public:
    StartupFailurePage(const QString& step, const QString& sentence, const QString& logFile,
                       QWidget* parent = nullptr);
};
