/*
 * Keeps the chosen palette id observable and stored; VelkaroTheme resolves it to colours through
 * palette() on each lookup.
 */
#include "app/theme_palette.h"

#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"

namespace {
const QString kKey = QStringLiteral("app_palette");
}

ThemePalette& ThemePalette::instance() {
    static auto* holder = new ThemePalette;
    return *holder;
}

QCoro::Task<> ThemePalette::load() {
    Observable<QString>::set(Prefs::instance().getString(kKey).value_or(QStringLiteral("velkaro")));
    co_return;
}

QCoro::Task<> ThemePalette::set(QString id) {
    Observable<QString>::set(id);
    // A failed write throws with the new id already in force.
    if (!Prefs::instance().setString(kKey, id))
        throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
    co_return;
}
