#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

// Tells when the operating system switches between light and dark apps (Windows announces it
// with WM_SETTINGCHANGE "ImmersiveColorSet"); Qt 6.4 does not report it.
class SystemThemeWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit SystemThemeWatcher(QObject* parent = nullptr);
    ~SystemThemeWatcher() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void changed();
};
