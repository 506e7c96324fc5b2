/*
 * Keeps a process-wide record of whether Windows apps are set to dark and signals when it changes.
 * The registry is read at construction and again on each matching native message; update()
 * compares the answer with dark_, so repeated broadcasts emit nothing. The application object must
 * exist before instance() is first called, because the constructor installs its filter there.
 */
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QSettings>
#include <functional>

#include "platform/theme/system_color_scheme.h"

namespace {

bool appsUseDark() {
    QSettings personalize(
        QStringLiteral(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
    // A missing value counts as light: only a stored 0 means dark.
    return light.isValid() && light.toInt() == 0;
}

}  // namespace

// Windows announces a switch of the apps' theme with WM_SETTINGCHANGE "ImmersiveColorSet".
struct SystemColorScheme::Impl : QAbstractNativeEventFilter {
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        // lParam may be null for other setting changes, so it is tested before being read as a
        // string.
        if (msg->message == WM_SETTINGCHANGE && msg->lParam &&
            QString::fromWCharArray(reinterpret_cast<const wchar_t*>(msg->lParam)) ==
                QLatin1String("ImmersiveColorSet"))
            onChange(appsUseDark());
        // False even after a match, so Qt and other filters still get the message.
        return false;
    }
    std::function<void(bool)> onChange;
};

SystemColorScheme& SystemColorScheme::instance() {
    static auto* scheme = new SystemColorScheme;
    return *scheme;
}

SystemColorScheme::SystemColorScheme(const QString&, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()), dark_(appsUseDark()) {
    impl_->onChange = [this](bool dark) { update(dark); };
    QCoreApplication::instance()->installNativeEventFilter(impl_.get());
}

SystemColorScheme::~SystemColorScheme() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(impl_.get());
}

void SystemColorScheme::update(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}
