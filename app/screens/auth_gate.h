#pragma once

#include <QString>

#include "app/widgets/kit/navigator.h"
#include "platform/async/subscription.h"

// The root navigator's first page: the sign-in screen while nobody is signed in, else the
// device gate of the signed-in user (a new one for each user).
class AuthGate : public Route {
    Q_OBJECT
public:
    explicit AuthGate(QWidget* parent = nullptr);

    // The view shown now: an AuthScreen or a DeviceGate.
    QWidget* current() const { return current_; }

signals:
    void currentChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();

    Subscription states_;
    QWidget* current_ = nullptr;
    QString shownUser_;
    bool shownOnce_ = false;
};
