#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class CalcGate;
class LockGate;
class Navigator;
class Route;

// The root view: Escape shortcut, then (outside in) the buzz shake, the calculator gate,
// the lock gate and the root navigator with the window's snack-bar host.
class VelkaroApp : public QWidget {
    Q_OBJECT
public:
    explicit VelkaroApp(QWidget* parent = nullptr);

    // The root navigator; only the root view and its Escape shortcut use it.
    static Navigator* rootNavigator();
    // What the root navigator starts with instead of the sign-in gate (tests).
    static void setFirstRoute(std::function<Route*()> factory);

signals:
    // The theme was applied again after a change of mode, palette, font or bubble colour.
    void themeApplied();

private:
    void buildShell();
    void applyTheme(bool animate);

    QWidget* shell_ = nullptr;
    QPointer<CalcGate> calcGate_;
    QPointer<LockGate> lockGate_;
};
