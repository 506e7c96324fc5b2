#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "platform/async/lifetime.h"

class AppLock;
class Button;
class Covering;
class QLabel;
class QLineEdit;
class Spinner;

// Where the user types the PIN (or uses Windows Hello) while the app lock is locked. Opaque: it
// covers the program and takes all input. Made afresh for every locked period.
class LockScreen : public QWidget {
    Q_OBJECT
public:
    explicit LockScreen(AppLock& lock, QWidget* parent = nullptr);

    bool busy() const { return busy_; }
    QString error() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<> submit();
    QCoro::Task<> bio();
    void setBusy(bool busy);
    void refresh();

    AppLock& lock_;
    QLineEdit* field_;
    QLabel* warning_;
    QLabel* error_;
    Button* unlock_;
    Spinner* spinner_;
    Button* hello_;
    bool busy_ = false;
    bool bioBusy_ = false;
    bool prompted_ = false;
    Lifetime life_;
};

// Covers its child with the lock screen while the app lock is locked, and ties the re-lock to the
// window being hidden and shown. The child stays alive underneath, hidden, with all its state.
class LockGate : public QWidget {
    Q_OBJECT
public:
    explicit LockGate(QWidget* child, QWidget* parent = nullptr);
    LockGate(QWidget* child, AppLock& lock, QWidget* parent = nullptr);

    QWidget* child() const;
    // The lock screen while it is shown, else null.
    LockScreen* lockScreen() const { return screen_.data(); }

private:
    void rebuild();

    AppLock& lock_;
    Covering* covering_;
    QPointer<LockScreen> screen_;
};

// The PIN dialogs of the lock's settings: a new PIN typed twice, and the current one.
QCoro::Task<std::optional<QString>> askNewPin(QWidget* context);
QCoro::Task<std::optional<QString>> askCurrentPin(QWidget* context);
