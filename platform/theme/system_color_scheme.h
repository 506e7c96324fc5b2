#pragma once

#include <QObject>
#include <QString>
#include <memory>

// The desktop's light/dark choice for applications, and word when it changes (Qt 6.4 reports
// neither). Windows: the AppsUseLightTheme setting, announced by WM_SETTINGCHANGE
// "ImmersiveColorSet". Linux: the desktop portal's org.freedesktop.appearance color-scheme over
// D-Bus, read without waiting and followed through its SettingChanged signal.
class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    // The process-wide one, on the session bus.
    static SystemColorScheme& instance();
    // On the D-Bus bus at `busAddress` (tests); the session bus when empty. Windows ignores it.
    explicit SystemColorScheme(const QString& busAddress = QString(), QObject* parent = nullptr);
    ~SystemColorScheme() override;

    // True when the desktop asks for dark; false for light, for no preference and until it answers.
    bool prefersDark() const { return dark_; }

signals:
    void changed();

private:
    void update(bool dark);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool dark_ = false;
};
