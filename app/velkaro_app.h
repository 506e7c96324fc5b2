#pragma once

#include <QWidget>

class Navigator;

// The root view: Escape shortcut, then (outside in) the buzz shake, the calculator gate,
// the lock gate and the root navigator.
class VelkaroApp : public QWidget {
    Q_OBJECT
public:
    explicit VelkaroApp(QWidget* parent = nullptr);

    // The root navigator; only the root view and its Escape shortcut use it.
    static Navigator* rootNavigator();

private:
    void buildShell();

    QWidget* shell_ = nullptr;
};
