/*
 * Builds the ordered list of start-up actions that restore settings and services. Each entry pairs
 * a label with a function that looks up its singleton only when the step runs, so building the
 * list starts nothing.
 */
#include "app/settings_steps.h"

#include "app/app_font.h"
#include "app/bubble_color.h"
#include "app/services/app_lock.h"
#include "app/services/background_connection.h"
#include "app/services/call_service.h"
#include "app/services/disguise.h"
#include "app/services/drafts.h"
#include "app/services/local_vault.h"
#include "app/services/notification_service.h"
#include "app/services/sound_prefs.h"
#include "app/services/translation_service.h"
#include "app/services/wallpaper.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"

// The start-up code recognises "caja fuerte" by its text and answers its failure with the recovery
// page, so that label must change in both places. That page asks ThemeController for the effective
// theme, so "tema" has to stay ahead of it. After a recovery only the steps behind the vault run,
// here just "siempre conectado".
QList<StartupStep> settingsSteps() {
    return {
        {QStringLiteral("tema"), [] { return ThemeController::instance().load(); }},
        {QStringLiteral("color"), [] { return BubbleColor::instance().load(); }},
        {QStringLiteral("tema de color"), [] { return ThemePalette::instance().load(); }},
        {QStringLiteral("letra"), [] { return AppFont::instance().load(); }},
        {QStringLiteral("traductor"), [] { return TranslationService::instance().load(); }},
        {QStringLiteral("fondos"), [] { return WallpaperController::instance().load(); }},
        {QStringLiteral("llamadas"), [] { return CallService::instance().loadPrefs(); }},
        {QStringLiteral("sonidos"), [] { return SoundPrefs::instance().load(); }},
        {QStringLiteral("avisos"), [] { return NotificationService::instance().init(); }},
        {QStringLiteral("borradores"), [] { return Drafts::instance().load(); }},
        {QStringLiteral("disfraz"), [] { return Disguise::instance().load(); }},
        {QStringLiteral("bloqueo"), [] { return AppLock::instance().load(); }},
        {QStringLiteral("caja fuerte"), [] { return LocalVault::instance().open(); }},
        {QStringLiteral("siempre conectado"), [] { return BackgroundConnection::instance().load(); }},
    };
}
