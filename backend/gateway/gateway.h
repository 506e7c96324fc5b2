#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "backend/gateway/auth_handler.h"
#include "backend/gateway/db_pool.h"
#include "backend/gateway/functions_handler.h"
#include "backend/gateway/gateway_server.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/rest_handler.h"
#include "backend/gateway/schema_cache.h"
#include "backend/gateway/storage_handler.h"

class RealtimeHub;

// The whole local backend process: the HTTP server, the database workers, the services behind each
// path and the timer that runs the database's due jobs.
class Gateway : public QObject {
    Q_OBJECT
public:
    explicit Gateway(GatewaySettings settings, QObject* parent = nullptr);
    ~Gateway() override;

    // Throws std::runtime_error when the port cannot be had.
    void start();
    void dispatch(GatewayRequest request, GatewayServer::Respond respond);

private:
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
};
