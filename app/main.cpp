/*
 * Hands the window and the backend settings to runMain() as a detached task; the returned 0
 * doesn't report its outcome.
 */
#include "app/main.h"

#include "app/build_config.h"
#include "app/startup.h"
#include "platform/async/detached.h"

extern "C" int velkaro_app_start(QWidget* window, int, char**) {
    launchDetached(runMain(window, QString::fromUtf8(buildconfig::kSupabaseUrl),
                           QString::fromUtf8(buildconfig::kSupabaseAnonKey)));
    return 0;
}
