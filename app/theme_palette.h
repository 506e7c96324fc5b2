#pragma once

#include <QCoroTask>
#include <QString>

#include "app/app_palette.h"
#include "platform/async/observable.h"

// The palette id the user chose, stored under "app_palette"; unknown ids are kept as they are.
class ThemePalette : public Observable<QString> {
public:
    static ThemePalette& instance();

    QCoro::Task<> load();
    QCoro::Task<> set(QString id);

    // The palette with the current id, else the first.
    const AppPalette& palette() const { return paletteById(value()); }

private:
    ThemePalette() : Observable<QString>(QStringLiteral("velkaro")) {}
};
