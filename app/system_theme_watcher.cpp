#include "app/system_theme_watcher.h"

#include <QCoreApplication>

#if defined(_WIN32)
#include <windows.h>
#endif

SystemThemeWatcher::SystemThemeWatcher(QObject* parent) : QObject(parent) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

SystemThemeWatcher::~SystemThemeWatcher() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool SystemThemeWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#if defined(_WIN32)
    if (eventType != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_SETTINGCHANGE && msg->lParam &&
        QString::fromWCharArray(reinterpret_cast<const wchar_t*>(msg->lParam)) ==
            QLatin1String("ImmersiveColorSet"))
        emit changed();
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
#endif
    return false;
}
