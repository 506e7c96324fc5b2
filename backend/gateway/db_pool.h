#pragma once

#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/pg_connection.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>

// A fixed set of worker threads with one database connection each. Every request is handled entirely
// on a worker, so a slow statement never stalls the server's event loop.
class DbPool {
public:
    using Job = std::function<GatewayReply(PgConnection&)>;

    DbPool(QByteArray conninfo, int size);
    ~DbPool();

    QFuture<GatewayReply> run(Job job);
    int size() const { return pool_.maxThreadCount(); }

private:
    GatewayReply runHere(const Job& job);
    PgConnection& connection();

    QByteArray conninfo_;
    QThreadPool pool_;
};
