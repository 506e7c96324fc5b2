#pragma once

#include <QString>

class QWidget;

// Calls on the program's main window. Failures (no window, a refusal of the system) are dropped:
// nothing that asks for them depends on their outcome.
class WindowAttention {
public:
    // The object name the program gives its main window, and the window's normal title.
    static constexpr char kMainWindowName[] = "VelkaroMainWindow";
    static constexpr char kProductTitle[] = "Velkaro";

    static void setTitle(const QString& title);

    // The main window as Qt knows it: the top-level widget with the name above, preferably the
    // one still titled "Velkaro"; remembered until it is destroyed. Null when there is none.
    static QWidget* mainWindow();
};
