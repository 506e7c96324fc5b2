/*
 * Decides whether this start is the first one. handedOver() takes the system's claim, then may ask
 * over a local socket, and if nobody answers it starts listening there itself. From then on each
 * incoming connection emits activationRequested(); the bytes sent are not read.
 */
#include "host/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "host/single_instance_platform.h"

struct SingleInstance::Impl {
    QString name;
    QLocalServer server;
    single_instance::Claim claim;
};

SingleInstance::SingleInstance(QString channel) : impl_(std::make_unique<Impl>()) {
    impl_->name = channel.isEmpty() ? single_instance::channelName() : std::move(channel);
}
SingleInstance::~SingleInstance() = default;

namespace {

// Tells the instance listening on the channel to come to the front.
bool askRunningInstance(const QString& name) {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (!probe.waitForConnected(500)) return false;
    probe.write("activate\n");
    probe.waitForBytesWritten(500);
    probe.disconnectFromServer();
    return true;
}

}  // namespace

bool SingleInstance::handedOver() {
    impl_->claim = single_instance::claim();
    if (impl_->claim.handedOver) return true;
    // A claim that rules out another instance clears anotherMayRun, which skips the connection
    // attempt.
    if (impl_->claim.anotherMayRun && askRunningInstance(impl_->name)) {
        // Lets go of whatever the claim holds, since this process is not the one that stays.
        impl_->claim = {};
        return true;
    }
    // Nobody answers: a stale socket from a crashed run may remain.
    QLocalServer::removeServer(impl_->name);
    impl_->server.setSocketOptions(QLocalServer::UserAccessOption);
    // Without a channel the program still starts; it just receives no activation requests.
    if (!impl_->server.listen(impl_->name)) return false;
    connect(&impl_->server, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = impl_->server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return false;
}
