#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "backend/gateway/auth_handler.h"
#include "backend/gateway/db_pool.h"
#include "backend/gateway/functions_handler.h"
#include "backend/gateway/gateway_lanes.h"
#include "backend/gateway/gateway_server.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/rest_handler.h"
#include "backend/gateway/schema_cache.h"
#include "backend/gateway/storage_handler.h"

class RealtimeHub;
class RealtimeRelay;

// The whole local backend process: the HTTP server, the database workers, the services behind each
// path and the timer that runs the database's due jobs.
class Gateway : public QObject {
    Q_OBJECT
public:
    explicit Gateway(GatewaySettings settings, QObject* parent = nullptr);
    ~Gateway() override;

    // Throws std::runtime_error when the port cannot be had.
    void start();
    // Answers on the main thread, the database work on the pool.
    void dispatch(GatewayRequest request, GatewayServer::Respond respond);
    // Answers on the calling lane's thread with its own database connection; `lane` lives there.
    void serveHere(GatewayRequest request, GatewayServer::Respond respond, QObject* lane);

private:
    // The handler that answers `request` on a database connection, or none when `now` answers it.
    using Route = GatewayReply (*)(Gateway&, const GatewayRequest&, PgConnection&);
    Route routeFor(const GatewayRequest& request, GatewayReply* now);
    // A server answering through dispatch(), or through `dispatcher`.
    GatewayServer* makeServer(QObject* parent);
    GatewayServer* makeServer(QObject* parent, GatewayServer::Dispatcher dispatcher);
    void startTls();
    void runJobs();

    GatewaySettings settings_;
    DbPool pool_;
    SchemaRegistry schemas_;
    AuthHandler auth_;
    RestHandler rest_;
    StorageHandler storage_;
    FunctionsHandler functions_;
    GatewayServer* server_ = nullptr;
    GatewayServer* tlsServer_ = nullptr;
    RealtimeHub* realtime_ = nullptr;
    QTimer jobs_;
    bool jobsRunning_ = false;
    std::shared_ptr<ConnectionCounter> connections_ = std::make_shared<ConnectionCounter>();
    std::shared_ptr<RealtimeRelay> relay_;
    // Last, so that the lanes stop before anything they call into goes.
    std::unique_ptr<GatewayLanes> lanes_;
    // The realtime sockets of the plain port, each lane with a hub of its own.
    std::unique_ptr<GatewayLanes> realtimeLanes_;
};
