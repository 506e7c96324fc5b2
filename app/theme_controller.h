#pragma once

#include <QCoroTask>
#include <QString>

#include "platform/async/observable.h"

enum class ThemeMode { System, Light, Dark };

QString themeModeName(ThemeMode mode);

// The theme mode the user chose, stored under "theme_mode".
class ThemeController : public Observable<ThemeMode> {
public:
    static ThemeController& instance();

    QCoro::Task<> load();
    // Changes the mode at once, then stores it.
    QCoro::Task<> set(ThemeMode mode);

    // Whether the mode resolves to dark now (System asks the operating system).
    bool effectiveDark() const;

private:
    ThemeController() : Observable<ThemeMode>(ThemeMode::System) {}
};

// The desktop's light/dark choice (Windows' apps setting, the portal's colour scheme on Linux);
// light where it cannot be read or has not been answered yet.
bool systemPrefersDark();
