#include "backend/gateway/pg_connection.h"

#include <optional>
#include <vector>

PgConnection::PgConnection(QByteArray conninfo) : conninfo_(std::move(conninfo)) {
    open();
}

PgConnection::~PgConnection() {
    if (conn_) PQfinish(conn_);
}

void PgConnection::open() {
    if (conn_) PQfinish(conn_);
    conn_ = PQconnectdb(conninfo_.constData());
    if (PQstatus(conn_) != CONNECTION_OK) {
        const QString why = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
        PQfinish(conn_);
        conn_ = nullptr;
        throw PgError("08006", why);
    }
    // Times leave the database in UTC; a stuck statement must not hold a worker forever.
    run("SET TimeZone = 'UTC'; SET application_name = 'velkaro-gateway'; SET statement_timeout = '60s'");
}

void PgConnection::ensureOpen() {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) open();
}

bool PgConnection::inTransaction() const {
    if (!conn_) return false;
    const auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

PgError PgConnection::errorOf(PGresult* r) const {
    auto field = [r](int code) { return QString::fromUtf8(r ? PQresultErrorField(r, code) : nullptr); };
    QByteArray state = r ? QByteArray(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : QByteArray();
    if (state.isEmpty() || PQstatus(conn_) != CONNECTION_OK) state = "08006";
    QString message = field(PG_DIAG_MESSAGE_PRIMARY);
    if (message.isEmpty()) message = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
    return PgError(state, message, field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
}

PgResult PgConnection::exec(const QByteArray& sql, const SqlParams& params) {
    if (!conn_) open();
    if (sql.contains('\0')) throw PgError("22021", "statement holds a NUL byte");
    std::vector<const char*> values(size_t(params.size()));
    for (int i = 0; i < params.size(); ++i)
        values[size_t(i)] = params.isNull(i) ? nullptr : params.value(i).constData();
    PGresult* r =
        PQexecParams(conn_, sql.constData(), params.size(), nullptr, values.data(), nullptr, nullptr, 0);
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        PgError e = errorOf(r);
        PQclear(r);
        throw e;
    }
    return PgResult(r);
}

void PgConnection::run(const QByteArray& sql) {
    if (!conn_) open();
    PGresult* r = PQexec(conn_, sql.constData());
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        PgError e = errorOf(r);
        PQclear(r);
        throw e;
    }
    PQclear(r);
}

QList<PgResult> PgConnection::pipeline(const QList<Step>& steps) {
    if (!conn_) open();
    if (PQenterPipelineMode(conn_) != 1) throw PgError("08000", "cannot enter pipeline mode");
    for (const Step& step : steps) {
        if (step.sql.contains('\0')) throw PgError("22021", "statement holds a NUL byte");
        const SqlParams none;
        const SqlParams& params = step.params ? *step.params : none;
        std::vector<const char*> values(size_t(params.size()));
        for (int i = 0; i < params.size(); ++i)
            values[size_t(i)] = params.isNull(i) ? nullptr : params.value(i).constData();
        if (PQsendQueryParams(conn_, step.sql.constData(), params.size(), nullptr, values.data(), nullptr,
                              nullptr, 0) != 1) {
            const PgError e("08006", QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
            PQfinish(conn_);
            conn_ = nullptr;
            throw e;
        }
    }
    if (PQpipelineSync(conn_) != 1)
        throw PgError("08006", QString::fromUtf8(PQerrorMessage(conn_)).trimmed());

    QList<PgResult> results;
    std::optional<PgError> failure;
    // One result (then NULL) per statement, then the sync point.
    while (true) {
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            if (PQstatus(conn_) != CONNECTION_OK) {
                failure = PgError("08006", QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
                break;
            }
            continue;
        }
        const auto status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        }
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            results.append(PgResult(r));
        } else {
            if (!failure && status != PGRES_PIPELINE_ABORTED) failure = errorOf(r);
            PQclear(r);
        }
    }
    if (conn_ && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
    if (failure) {
        if (failure->isConnectionFailure()) {
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
        } else if (inTransaction()) {
            run("ROLLBACK");
        }
        throw *failure;
    }
    return results;
}
