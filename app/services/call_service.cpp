/*
 * Copies four call preferences from Prefs into the fields behind the getters; a missing key gives
 * the same default the field starts with, so the getters also answer before loadPrefs() has run.
 */
#include "app/services/call_service.h"

#include "platform/prefs/prefs.h"

CallService& CallService::instance() {
    static CallService service;
    return service;
}

QCoro::Task<> CallService::loadPrefs() {
    const Prefs& prefs = Prefs::instance();
    lowData_ = prefs.getBool(QStringLiteral("calls_low_data")).value_or(false);
    voiceDisguise_ = prefs.getBool(QStringLiteral("calls_voice_disguise")).value_or(false);
    avatarId_ = prefs.getString(QStringLiteral("calls_avatar_id")).value_or(QStringLiteral("zorro"));
    avatarOnStart_ = prefs.getBool(QStringLiteral("calls_avatar_on_start")).value_or(false);
    co_return;
}
