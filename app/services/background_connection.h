#pragma once

#include <QCoroTask>
#include <QString>

#include "platform/async/notifier.h"

// Hooks of an always-connected background service. This platform keeps none, so every hook
// completes at once; callers only await completion.
class BackgroundConnection : public Notifier {
    Q_OBJECT
public:
    static BackgroundConnection& instance();

    QCoro::Task<> load();
    QCoro::Task<> callStarted(QString title, bool video);
    QCoro::Task<> callEnded();
    QCoro::Task<> refreshBattery();
    QCoro::Task<> stop();

private:
    BackgroundConnection() = default;
};
