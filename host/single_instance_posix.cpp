#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "host/single_instance.h"

struct SingleInstance::Impl {
    QString name = QStringLiteral("VelkaroApp.SingleInstance.%1").arg(::getuid());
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
    // Nobody answers: a stale socket from a crashed run may remain.
    QLocalServer::removeServer(impl_->name);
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
