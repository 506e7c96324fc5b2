#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "platform/async/notifier.h"

// The chosen ringtone and message tone. The sounds subsystem adds its tones to the lists.
class SoundPrefs : public Notifier {
    Q_OBJECT
public:
    static SoundPrefs& instance();

    static const QStringList& ringtones();
    static const QStringList& messageTones();

    // Unknown ids fall back to the default tone of their list.
    QCoro::Task<> load();

    const QString& ringtone() const { return ringtone_; }
    const QString& messageTone() const { return messageTone_; }

private:
    SoundPrefs() = default;

    QString ringtone_ = QStringLiteral("velkaro");
    QString messageTone_ = QStringLiteral("gota");
};
