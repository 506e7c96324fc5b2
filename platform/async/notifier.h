#pragma once

#include <QObject>

// Something listeners can watch for changes.
class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void notifyListeners() { emit changed(); }

signals:
    void changed();
};
