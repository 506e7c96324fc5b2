/*
 * Holds the chosen font id as an observable value backed by the preferences: load() reads it from
 * there, set() writes it back.
 */
#include "app/app_font.h"

#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"

namespace {
const QString kKey = QStringLiteral("app_font");
}

AppFont& AppFont::instance() {
    static auto* holder = new AppFont;
    return *holder;
}

QCoro::Task<> AppFont::load() {
    Observable<QString>::set(Prefs::instance().getString(kKey).value_or(QStringLiteral("redhat")));
    co_return;
}

QCoro::Task<> AppFont::set(QString id) {
    // The value changes before the save is tried, so a failed save throws with the new id already
    // set.
    Observable<QString>::set(id);
    if (!Prefs::instance().setString(kKey, id))
        throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
    co_return;
}
