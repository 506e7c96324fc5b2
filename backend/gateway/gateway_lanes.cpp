#include "backend/gateway/gateway_lanes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <cerrno>

namespace {

// What a connection to the realtime socket starts with; the upgrade is its first request.
constexpr char kRealtimeStart[] = "GET /realtime/";
constexpr ssize_t kRealtimeStartSize = sizeof kRealtimeStart - 1;

QHostAddress peerOf(qintptr fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&addr));
}

}  // namespace

struct GatewayLanes::Lane {
    QThread thread;
    QObject* context = nullptr;  // lives on the thread; parent of the server
    GatewayServer* server = nullptr;
    std::atomic<int> open{0};

    // On the lane's thread.
    void take(qintptr fd, const QHostAddress& peer) {
        auto* socket = new QTcpSocket(server);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(int(fd));
            server->counter().remove(peer);
            delete socket;
            --open;
            return;
        }
        QObject::connect(socket, &QObject::destroyed, [this]() { --open; });
        server->adopt(socket, true);
    }
};

GatewayLanes::GatewayLanes(const QString& name, int count, const MakeServer& make) {
    for (int i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->thread.setObjectName(QStringLiteral("%1 %2").arg(name).arg(i));
        lane->context = new QObject;
        lane->context->moveToThread(&lane->thread);
        lane->thread.start();
        Lane* l = lane.get();
        QMetaObject::invokeMethod(
            l->context, [l, &make]() { l->server = make(l->context); }, Qt::BlockingQueuedConnection);
        lanes_.push_back(std::move(lane));
    }
}

GatewayLanes::~GatewayLanes() {
    for (auto& lane : lanes_) {
        QObject* context = lane->context;
        QMetaObject::invokeMethod(
            context, [context]() { qDeleteAll(context->children()); }, Qt::BlockingQueuedConnection);
        lane->thread.quit();
        lane->thread.wait();
        delete context;
    }
}

void GatewayLanes::take(qintptr fd, const QHostAddress& peer) {
    Lane* best = lanes_.front().get();
    for (const auto& lane : lanes_)
        if (lane->open.load() < best->open.load()) best = lane.get();
    // Counted from now until its socket goes, so that a burst of connections spreads over the lanes.
    ++best->open;
    QMetaObject::invokeMethod(
        best->context, [best, fd, peer]() { best->take(fd, peer); }, Qt::QueuedConnection);
}

RoutingListener::RoutingListener(GatewayServer* mainServer, GatewayLanes* lanes, GatewayLanes* realtimeLanes)
    : QTcpServer(mainServer), server_(mainServer), lanes_(lanes), realtimeLanes_(realtimeLanes) {
    mainServer->listenOn(this);
}

void RoutingListener::incomingConnection(qintptr fd) {
    const QHostAddress peer = peerOf(fd);
    // Over its address's limit it is refused by the main server, which tells the client why.
    if (server_->counter().add(peer) > server_->limits().perAddress) return keep(fd, peer);
    new FirstBytes(fd, peer, this);
}

void RoutingListener::keep(qintptr fd, const QHostAddress& peer) {
    // The main server counts it again when it takes it.
    server_->counter().remove(peer);
    QTcpServer::incomingConnection(fd);
}

FirstBytes::FirstBytes(qintptr fd, QHostAddress peer, RoutingListener* listener)
    : QObject(listener),
      fd_(fd),
      peer_(std::move(peer)),
      listener_(listener),
      notifier_(fd, QSocketNotifier::Read, this) {
    started_.start();
    connect(&notifier_, &QSocketNotifier::activated, this, &FirstBytes::look);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &FirstBytes::look);
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, &FirstBytes::drop);
    idle_.start(listener->mainServer()->limits().idleSeconds * 1000);
}

void FirstBytes::look() {
    char seen[kRealtimeStartSize];
    const ssize_t n = ::recv(int(fd_), seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return drop();  // closed before a byte, or broken
    const bool realtime = std::equal(seen, seen + n, kRealtimeStart);
    if (realtime && n < kRealtimeStartSize) {
        // Peeking leaves the bytes there, so the notifier would fire again at once: look again shortly,
        // until the request's time is up (the main server then answers that it timed out).
        notifier_.setEnabled(false);
        if (started_.elapsed() < qint64(listener_->mainServer()->limits().requestSeconds) * 1000) {
            retry_.start(10);
            return;
        }
    }
    notifier_.setEnabled(false);
    retry_.stop();
    idle_.stop();
    if (realtime && listener_->realtimeLanes())
        listener_->realtimeLanes()->take(fd_, peer_);
    else if (realtime)
        listener_->keep(fd_, peer_);
    else
        listener_->lanes()->take(fd_, peer_);
    deleteLater();
}

void FirstBytes::drop() {
    notifier_.setEnabled(false);
    retry_.stop();
    idle_.stop();
    ::close(int(fd_));
    listener_->mainServer()->counter().remove(peer_);
    deleteLater();
}
