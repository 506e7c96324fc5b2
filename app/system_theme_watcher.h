#pragma once

#include <QObject>

// Tells when the operating system switches between light and dark apps.
class SystemThemeWatcher : public QObject {
    Q_OBJECT
public:
    explicit SystemThemeWatcher(QObject* parent = nullptr);

signals:
    void changed();
};
