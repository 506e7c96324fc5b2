#pragma once

#include <QCoroTask>

// Protection of the main window against screen capture while at least one view asks for it
// (a protected chat is open). Every enter is matched by a leave from the same view.
class SecureScreen {
public:
    static QCoro::Task<> enter();
    // At 0 it does nothing.
    static QCoro::Task<> leave();
    static int count();

private:
    static void protect(bool on);
};
