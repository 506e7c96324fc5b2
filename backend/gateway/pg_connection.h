#pragma once

#include <libpq-fe.h>

#include <QByteArray>
#include <QHash>
#include <QList>

#include "backend/gateway/pg_result.h"
#include "backend/gateway/sql_params.h"

// One blocking connection, owned by one worker thread.
class PgConnection {
public:
    explicit PgConnection(QByteArray conninfo);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // One statement with bound parameters. Throws PgError.
    PgResult exec(const QByteArray& sql, const SqlParams& params = {});
    // Several statements sent at once and answered in one round trip (libpq pipeline mode). Throws the
    // first failure; statements after it are skipped and an open transaction is rolled back.
    struct Step {
        QByteArray sql;
        const SqlParams* params = nullptr;
        // Parsed and planned once per connection, then only bound: for statements sent again and again
        // whose result columns never change (a prepared statement refuses a changed row type).
        bool reuse = false;
    };
    QList<PgResult> pipeline(const QList<Step>& steps);
    // A fixed statement without parameters (may hold several).
    void run(const QByteArray& sql);
    bool inTransaction() const;
    // Reconnects when the connection broke; throws PgError when that fails.
    void ensureOpen();

    // Statements kept prepared at most; one more and all are dropped, so a stream of distinct texts
    // costs one DEALLOCATE per this many. Small, as each holds a plan in the server process.
    static constexpr qsizetype maxPrepared = 64;
    qsizetype preparedCount() const { return prepared_.size(); }

private:
    void open();
    void close();
    PgError errorOf(PGresult* r) const;

    QByteArray conninfo_;
    PGconn* conn_ = nullptr;
    // Statement text to its name on this connection; only those the server confirmed.
    QHash<QByteArray, QByteArray> prepared_;
    quint64 nextName_ = 0;
};
