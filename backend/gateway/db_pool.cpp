/*
 * Runs jobs against PostgreSQL with one connection per thread and turns whatever they throw into a
 * reply. Both run overloads queue the job on the pool and end in runHere, which may also be called
 * directly from a thread outside the pool. A job thus never shares its connection with another
 * thread.
 */
#include "backend/gateway/db_pool.h"

#include <QDebug>
#include <memory>

#include "backend/gateway/worker_call.h"

namespace {
// Belongs to the thread, not to a DbPool object, and closes when the thread ends.
thread_local std::unique_ptr<PgConnection> workerConnection;
}

DbPool::DbPool(QByteArray conninfo, int size) : conninfo_(std::move(conninfo)) {
    pool_.setMaxThreadCount(size);
    // Threads (and so their connections) live as long as the pool.
    pool_.setExpiryTimeout(-1);
}

DbPool::~DbPool() {
    // Queued jobs capture `this`, so they must finish before the members go away.
    pool_.waitForDone();
    pool_.clear();
}

PgConnection& DbPool::connection() {
    if (!workerConnection) workerConnection = std::make_unique<PgConnection>(conninfo_);
    // Called for each job, because the connection may have been lost since the last one.
    workerConnection->ensureOpen();
    return *workerConnection;
}

void DbPool::run(Job job, QObject* context, Done done) {
    worker_call::run(
        pool_, context, [this, job = std::move(job)]() { return runHere(job); }, std::move(done));
}

void DbPool::run(Job job) {
    // Nobody waits for this job: its reply is discarded, errors included, though database errors
    // are still logged.
    pool_.start([this, job = std::move(job)]() { runHere(job); });
}

GatewayReply DbPool::runHere(const Job& job) {
    try {
        PgConnection& c = connection();
        GatewayReply reply = job(c);
        // The connection outlives the job, so a transaction left open by an early return is undone
        // here, before the next job could inherit it.
        if (c.inTransaction()) c.run("ROLLBACK");
        return reply;
    } catch (const ReplyException& e) {
        return e.reply;
    } catch (const PgError& e) {
        if (e.isConnectionFailure()) {
            // Discards the broken connection, so the next job on this thread builds a new one.
            workerConnection.reset();
            qWarning().noquote() << "database unavailable:" << e.message();
            return GatewayReply::json(
                       503, QJsonObject{{"code", "PGRST000"},
                                        {"message", "Database client error. Retrying the connection."},
                                        {"details", e.message()},
                                        {"hint", QJsonValue::Null}})
                .setHeader("Retry-After", "1");
        }
        qWarning().noquote() << "unhandled database error" << e.sqlstate() << e.message();
        return GatewayReply::json(500,
                                  QJsonObject{{"code", QString::fromUtf8(e.sqlstate())},
                                              {"message", e.message()},
                                              {"details", e.detail().isEmpty() ? QJsonValue() : e.detail()},
                                              {"hint", e.hint().isEmpty() ? QJsonValue() : e.hint()}});
    } catch (const std::exception& e) {
        // The text of an unexpected exception goes to the log only; the client gets a fixed
        // message.
        qWarning() << "handler failed:" << e.what();
        return GatewayReply::json(500, QJsonObject{{"message", "Internal server error"}});
    }
}
