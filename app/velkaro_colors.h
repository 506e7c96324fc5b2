/*
 * Turns the packed ARGB numbers of the current palette into QColor values. A returned colour is a
 * plain copy, so code that stores one keeps the old shade after a palette change and must ask
 * again.
 */
#pragma once

#include <QColor>

#include "app/app_palette.h"

// The colours of the current palette; looked up again on every call.
class VelkaroColors {
public:
    static const AppPalette& p();
    static QColor red() { return QColor::fromRgba(p().red); }
    static QColor redStrong() { return QColor::fromRgba(p().redStrong); }
    static QColor redDeep() { return QColor::fromRgba(p().redDeep); }
    static QColor redSoft() { return QColor::fromRgba(p().redSoft); }
    static QColor redOnDark() { return QColor::fromRgba(p().redOnDark); }
    static QColor dark1() { return QColor::fromRgba(p().dark1); }
    static QColor dark2() { return QColor::fromRgba(p().dark2); }
    static QColor dark3() { return QColor::fromRgba(p().dark3); }
};
