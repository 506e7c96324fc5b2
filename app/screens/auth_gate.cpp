/*
 * Swaps between the sign-in screen and the device gate as the signed-in user changes. The
 * constructor shows the first view and then listens for auth events; each event runs rebuild,
 * which acts only if the user id differs.
 */
#include "app/screens/auth_gate.h"

#include "app/screens/auth_screen.h"
#include "app/screens/device_gate.h"
#include "platform/backend/backend_client.h"

namespace {

QString signedInUser() {
    return BackendClient::hasInstance() ? BackendClient::instance().auth().userId() : QString();
}

}  // namespace

AuthGate::AuthGate(QWidget* parent) : Route(parent) {
    setObjectName(QStringLiteral("authGate"));
    rebuild();
    if (BackendClient::hasInstance())
        states_ = BackendClient::instance().auth().onAuthStateChange().listen(
            [this](const AuthState&) { rebuild(); });
}

// A token refresh keeps the same user: the gate and its home screen stay as they are.
void AuthGate::rebuild() {
    const QString user = signedInUser();
    // With nobody signed in, the first user id equals the empty shownUser_; without shownOnce_ no
    // screen would ever be built.
    if (shownOnce_ && user == shownUser_) return;
    shownOnce_ = true;
    shownUser_ = user;
    if (current_) {
        current_->hide();
        // Deleted later, not at once, because the old view's own code may still be running when
        // the event arrives.
        current_->deleteLater();
    }
    if (user.isEmpty())
        current_ = new AuthScreen(this);
    else
        current_ = new DeviceGate(user, this);
    current_->setGeometry(rect());
    current_->show();
    emit currentChanged();
}

void AuthGate::resizeEvent(QResizeEvent*) {
    // The view is in no layout, so its size has to be set by hand here and in rebuild.
    if (current_) current_->setGeometry(rect());
}
