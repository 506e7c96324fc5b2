#pragma once

#include <QCoroTask>
#include <QString>

// The call preferences that the start-up reads; the calls screens grow this service.
class CallService {
public:
    static CallService& instance();

    QCoro::Task<> loadPrefs();

    bool lowData() const { return lowData_; }
    bool voiceDisguise() const { return voiceDisguise_; }
    const QString& avatarId() const { return avatarId_; }
    bool avatarOnStart() const { return avatarOnStart_; }

private:
    CallService() = default;

    bool lowData_ = false;
    bool voiceDisguise_ = false;
    QString avatarId_ = QStringLiteral("zorro");
    bool avatarOnStart_ = false;
};
