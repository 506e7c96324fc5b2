/*
 * Holds the chosen theme mode as an observable value and maps it to and from its stored name.
 * load() publishes the stored mode, set() publishes a new one before storing it, and
 * effectiveDark() asks the operating system only when the mode is System.
 */
#include "app/theme_controller.h"

#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"
#include "platform/theme/system_color_scheme.h"

namespace {
const QString kKey = QStringLiteral("theme_mode");
}

QString themeModeName(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::Light:
            return QStringLiteral("light");
        case ThemeMode::Dark:
            return QStringLiteral("dark");
        case ThemeMode::System:
            break;
    }
    return QStringLiteral("system");
}

ThemeController& ThemeController::instance() {
    static auto* holder = new ThemeController;
    return *holder;
}

QCoro::Task<> ThemeController::load() {
    const auto stored = Prefs::instance().getString(kKey);
    ThemeMode mode = ThemeMode::System;
    // Names are compared through themeModeName(), which set() also stores with, so the two stay in
    // step. A missing or unknown name leaves System.
    for (auto m : {ThemeMode::System, ThemeMode::Light, ThemeMode::Dark})
        if (stored && *stored == themeModeName(m)) {
            mode = m;
            break;
        }
    Observable<ThemeMode>::set(mode);
    co_return;
}

QCoro::Task<> ThemeController::set(ThemeMode mode) {
    // Observers see the mode first; a failed write throws but does not take it back.
    Observable<ThemeMode>::set(mode);
    if (!Prefs::instance().setString(kKey, themeModeName(mode)))
        throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
    co_return;
}

bool ThemeController::effectiveDark() const {
    switch (value()) {
        case ThemeMode::Dark:
            return true;
        case ThemeMode::Light:
            return false;
        case ThemeMode::System:
            break;
    }
    return systemPrefersDark();
}

bool systemPrefersDark() {
    return SystemColorScheme::instance().prefersDark();
}
