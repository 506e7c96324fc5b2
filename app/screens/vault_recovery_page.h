#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>

#include "platform/async/lifetime.h"

class Button;
class Navigator;
class QLabel;

// Shown at start when the vault's envelope cannot be opened: says so and, only after the user
// confirms, erases the local data and hands over to a fresh start. Until then nothing is touched.
class VaultRecoveryPage : public QWidget {
    Q_OBJECT
public:
    // `startAfresh` runs once the wipe is done; the page is usually gone by then.
    VaultRecoveryPage(const QString& sentence, const QString& logFile, std::function<void()> startAfresh,
                      QWidget* parent = nullptr);

    // The confirmation, then the wipe; public for the tests' buttons alike.
    QCoro::Task<> askAndErase();

private:
    Navigator* nav_;
    Button* erase_ = nullptr;
    QLabel* status_ = nullptr;
    std::function<void()> startAfresh_;
    bool erasing_ = false;
    Lifetime life_;
};
