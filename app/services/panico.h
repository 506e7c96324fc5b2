#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>

// The panic hook: a code typed on the lock screen, or a notice from outside the program, that
// wipes the device. This desktop build has neither source, so the code never matches and the
// notice never comes; the registration keeps the callback for when one does.
class Panico {
public:
    static QCoro::Task<bool> coincide(QString code);
    // Called once at start-up.
    static void registerNotice(std::function<QCoro::Task<>()> onNotice);
    static bool registered();
};
