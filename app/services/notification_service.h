#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include "platform/async/observable.h"

// Desktop notifications. Here only the start-up part: the switches and the platform's
// notification service; showing notifications is grown by the notifications subsystem.
class NotificationService {
public:
    static NotificationService& instance();

    static inline const QString kAppName = QStringLiteral("Velkaro");
    static inline const QString kAppUserModelId = QStringLiteral("Velkaro.Messenger.Desktop");

    // Never fails: without a notification service the program runs without notifications.
    QCoro::Task<> init();

    bool ready() const { return ready_; }
    bool enabled() const { return enabled_; }
    bool previews() const { return previews_; }
    // The payload of the notification the user tapped (or that launched the program).
    Observable<std::optional<QString>>& tapped() { return tapped_; }

private:
    NotificationService() = default;
    QCoro::Task<std::optional<QString>> connectPlatform();

    bool ready_ = false;
    bool enabled_ = true;
    bool previews_ = true;
    Observable<std::optional<QString>> tapped_;
};
