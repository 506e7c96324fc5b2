#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>

#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/pg_connection.h"

// A fixed set of worker threads with one database connection each. Every request is handled entirely
// on a worker, so a slow statement never stalls the server's event loop.
class DbPool {
public:
    using Job = std::function<GatewayReply(PgConnection&)>;
    using Done = std::function<void(GatewayReply)>;

    DbPool(QByteArray conninfo, int size);
    ~DbPool();

    // Runs `job` on a worker; `done` gets the reply on the main thread while `context` lives.
    void run(Job job, QObject* context, Done done);
    void run(Job job);
    int size() const { return pool_.maxThreadCount(); }
    // Runs `job` on the calling thread, with that thread's own connection (opened on first use).
    GatewayReply runHere(const Job& job);

private:
    PgConnection& connection();

    QByteArray conninfo_;
    QThreadPool pool_;
};
