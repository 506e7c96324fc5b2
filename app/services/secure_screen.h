#pragma once

#include <QCoroTask>
#include <functional>

class QWidget;

// Protection of the main window against screen capture while at least one view asks for it
// (a protected chat is open). Every enter is matched by a leave from the same view. A window
// whose native handle is made again while protected is protected again.
class SecureScreen {
public:
    static QCoro::Task<> enter();
    // At 0 it does nothing.
    static QCoro::Task<> leave();
    static int count();

    // What switches the protection of a window (null when there is none); false when the system
    // refused. The system's own unless a test hands another one; an empty one puts it back.
    using Protector = std::function<bool(QWidget* window, bool on)>;
    static void setProtector(Protector protector);

private:
    static void protect(bool on);
};
