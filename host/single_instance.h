#pragma once

#include <QObject>
#include <QString>
#include <memory>

// Keeps one running program per user: a second start hands over to the first and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The channel between instances: this user's own unless one is given (tests).
    explicit SingleInstance(QString channel = {});
    ~SingleInstance() override;

    // True when another instance runs and was told to come to the front.
    bool handedOver();

signals:
    void activationRequested();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
