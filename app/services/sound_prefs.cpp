/*
 * Restores the chosen tones from the preferences and checks each against the list of known ids.
 * Listeners are notified once, after both values are set, so they never read a half-updated pair.
 */
#include "app/services/sound_prefs.h"

#include "platform/prefs/prefs.h"

SoundPrefs& SoundPrefs::instance() {
    static SoundPrefs prefs;
    return prefs;
}

const QStringList& SoundPrefs::ringtones() {
    static const QStringList ids{QStringLiteral("velkaro")};
    return ids;
}

const QStringList& SoundPrefs::messageTones() {
    static const QStringList ids{QStringLiteral("gota")};
    return ids;
}

QCoro::Task<> SoundPrefs::load() {
    const Prefs& prefs = Prefs::instance();
    const QString ring = prefs.getString(QStringLiteral("sound_ringtone")).value_or(QString());
    const QString tone = prefs.getString(QStringLiteral("sound_message")).value_or(QString());
    // An unset preference takes the same path as an unknown id.
    ringtone_ = ringtones().contains(ring) ? ring : QStringLiteral("velkaro");
    messageTone_ = messageTones().contains(tone) ? tone : messageTones().first();
    notifyListeners();
    co_return;
}
