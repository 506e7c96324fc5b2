#include "app/settings_steps.h"

#include "app/app_font.h"
#include "app/bubble_color.h"
#include "app/services/background_connection.h"
#include "app/services/drafts.h"
#include "app/services/local_vault.h"
#include "app/services/wallpaper.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"

QList<StartupStep> settingsSteps() {
    return {
        {QStringLiteral("tema"), [] { return ThemeController::instance().load(); }},
        {QStringLiteral("color"), [] { return BubbleColor::instance().load(); }},
        {QStringLiteral("tema de color"), [] { return ThemePalette::instance().load(); }},
        {QStringLiteral("letra"), [] { return AppFont::instance().load(); }},
        {QStringLiteral("fondos"), [] { return WallpaperController::instance().load(); }},
        {QStringLiteral("borradores"), [] { return Drafts::instance().load(); }},
        {QStringLiteral("caja fuerte"), [] { return LocalVault::instance().open(); }},
        {QStringLiteral("siempre conectado"), [] { return BackgroundConnection::instance().load(); }},
    };
}
