#include "app/screens/device_gate.h"

#include <QGuiApplication>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/screens/home_screen.h"
#include "app/services/device_session.h"
#include "app/services/diag_log.h"
#include "app/widgets/kit/spinner.h"
#include "platform/async/detached.h"
#include "platform/backend/backend_client.h"

namespace {

QString stateName(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationSuspended:
            return QStringLiteral("suspended");
        case Qt::ApplicationHidden:
            return QStringLiteral("hidden");
        case Qt::ApplicationInactive:
            return QStringLiteral("inactive");
        case Qt::ApplicationActive:
            return QStringLiteral("resumed");
    }
    return QStringLiteral("arrancado por el servicio");
}

bool signedIn() {
    return BackendClient::hasInstance() && !BackendClient::instance().auth().userId().isEmpty();
}

}  // namespace

DeviceGate::DeviceGate(QString userId, QWidget* parent)
    : DeviceGate(std::move(userId), DeviceSession::instance(), parent) {}

DeviceGate::DeviceGate(QString userId, DeviceSession& session, QWidget* parent)
    : QWidget(parent), userId_(std::move(userId)), session_(session) {
    setObjectName(QStringLiteral("deviceGate"));
    stack_ = new QStackedLayout(this);
    auto* waiting = new QWidget(this);
    auto* center = new QVBoxLayout(waiting);
    center->addWidget(new Spinner(28, waiting), 0, Qt::AlignCenter);
    stack_->addWidget(waiting);
    launchDetached(check());
}

QCoro::Task<> DeviceGate::check() {
    QPointer<DeviceGate> self(this);
    DeviceSession& session = session_;
    const std::optional<DeviceClaim> claim = co_await session.claim();
    if (!claim || claim->ok) {
        DeviceSession::notice().set(std::nullopt);
        if (!self) co_return;
        self->open();
        const Qt::ApplicationState state = QGuiApplication::applicationState();
        if (state != Qt::ApplicationActive && state != Qt::ApplicationInactive)
            // The home screen is built and subscribes although nothing is painted yet.
            DiagLog::write(QStringLiteral("inicio: sin ventana (") + stateName(state) +
                           QStringLiteral("); se prepara la pantalla principal igualmente"));
        co_return;
    }
    DiagLog::write(QStringLiteral("dispositivo: cuenta abierta en ") + claim->platform.value_or(QString()) +
                   QStringLiteral("; no se entra"));
    co_await DeviceSession::signOutHere(DeviceSession::refusedMessage(*claim));
}

void DeviceGate::open() {
    ready_ = true;
    if (signedIn()) {
        home_ = new HomeScreen(BackendClient::instance().auth().userId(), this);
        stack_->addWidget(home_);
        stack_->setCurrentWidget(home_);
    }
    emit readyChanged();
}
