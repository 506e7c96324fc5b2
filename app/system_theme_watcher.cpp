/*
 * Relays the shared SystemColorScheme's change signal as its own signal until destroyed.
 */
#include "app/system_theme_watcher.h"

#include "platform/theme/system_color_scheme.h"

SystemThemeWatcher::SystemThemeWatcher(QObject* parent) : QObject(parent) {
    connect(&SystemColorScheme::instance(), &SystemColorScheme::changed, this, &SystemThemeWatcher::changed);
}
