#include <windows.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "host/single_instance.h"

namespace {

// Named pipes are machine-wide: the session and the user name keep each user's instance apart.
QString instanceName() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    wchar_t user[256 + 1] = {};
    DWORD length = DWORD(std::size(user));
    if (!GetUserNameW(user, &length)) user[0] = 0;
    return QStringLiteral("VelkaroApp.SingleInstance.%1.%2").arg(session).arg(QString::fromWCharArray(user));
}

}  // namespace

struct SingleInstance::Impl {
    QString name = instanceName();
    QLocalServer server;
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}
SingleInstance::~SingleInstance() = default;

bool SingleInstance::handedOver() {
    QLocalSocket probe;
    probe.connectToServer(impl_->name);
    if (probe.waitForConnected(500)) {
        probe.write("activate\n");
        probe.waitForBytesWritten(500);
        probe.disconnectFromServer();
        return true;
    }
    impl_->server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!impl_->server.listen(impl_->name)) return false;
    connect(&impl_->server, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = impl_->server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return false;
}
