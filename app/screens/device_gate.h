#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

class DeviceSession;
class HomeScreen;
class QStackedLayout;

// Claims the account for this device after a sign-in, then opens the home screen. A refusal
// signs out again with the reason; a claim that cannot be checked lets the user in.
class DeviceGate : public QWidget {
    Q_OBJECT
public:
    explicit DeviceGate(QString userId, QWidget* parent = nullptr);
    DeviceGate(QString userId, DeviceSession& session, QWidget* parent = nullptr);

    const QString& userId() const { return userId_; }
    bool ready() const { return ready_; }
    // The home screen once the gate let the user in.
    HomeScreen* home() const { return home_; }

signals:
    void readyChanged();

private:
    QCoro::Task<> check();
    void open();

    QString userId_;
    DeviceSession& session_;
    bool ready_ = false;
    QStackedLayout* stack_ = nullptr;
    HomeScreen* home_ = nullptr;
};
