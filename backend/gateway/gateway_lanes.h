#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "backend/gateway/gateway_server.h"

// HTTP connections served on threads of their own. A lane reads its connections' requests, runs their
// handlers on its own database connection and writes the replies, so no request waits for a hand-over
// between threads. Each connection goes to the lane with the fewest open ones.
class GatewayLanes {
public:
    // Makes a lane's server on the lane's thread; `lane` lives on that thread as long as the server.
    using MakeServer = std::function<GatewayServer*(QObject* lane)>;

    GatewayLanes(const QString& name, int count, const MakeServer& make);
    ~GatewayLanes();
    GatewayLanes(const GatewayLanes&) = delete;
    GatewayLanes& operator=(const GatewayLanes&) = delete;

    // Hands an accepted socket, which `peer`'s count already includes, to a lane. Main thread.
    void take(qintptr fd, const QHostAddress& peer);

private:
    struct Lane;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// The plain port's listener. It looks at each connection's first bytes without reading them: the
// realtime socket's upgrade goes to a realtime lane, or without those stays with the main thread's
// server (where its hub lives); anything else goes to a lane.
class RoutingListener : public QTcpServer {
public:
    RoutingListener(GatewayServer* mainServer, GatewayLanes* lanes, GatewayLanes* realtimeLanes);

    // Gives the connection to the main thread's server.
    void keep(qintptr fd, const QHostAddress& peer);
    GatewayLanes* lanes() const { return lanes_; }
    GatewayLanes* realtimeLanes() const { return realtimeLanes_; }
    GatewayServer* mainServer() const { return server_; }

protected:
    void incomingConnection(qintptr fd) override;

private:
    GatewayServer* server_;
    GatewayLanes* lanes_;
    GatewayLanes* realtimeLanes_;
};

// A connection whose first bytes are awaited before it is routed.
class FirstBytes : public QObject {
    Q_OBJECT
public:
    FirstBytes(qintptr fd, QHostAddress peer, RoutingListener* listener);

private:
    void look();
    void drop();

    qintptr fd_;
    QHostAddress peer_;
    RoutingListener* listener_;
    QSocketNotifier notifier_;
    QTimer retry_, idle_;
    QElapsedTimer started_;
};
