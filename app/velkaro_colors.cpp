/*
 * Reads the palette from the ThemePalette singleton on each call, keeping no copy.
 */
#include "app/velkaro_colors.h"

#include "app/theme_palette.h"

const AppPalette& VelkaroColors::p() {
    return ThemePalette::instance().palette();
}
