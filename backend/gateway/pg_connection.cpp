/*
 * Runs SQL over one libpq session and turns failures into PgError. Single statements, fixed
 * scripts and pipelined batches share the connection, and each opens one if none is held. Batches
 * also keep a map of prepared statements, which has to match what the server session holds, so
 * closing the session empties it. A failed batch closes a broken connection or rolls back an open
 * transaction before it throws; the other two leave both to the caller.
 */
#include "backend/gateway/pg_connection.h"

#include <QVarLengthArray>
#include <optional>
#include <vector>

PgConnection::PgConnection(QByteArray conninfo) : conninfo_(std::move(conninfo)) {
    open();
}

PgConnection::~PgConnection() {
    close();
}

void PgConnection::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements live and die with their session.
    prepared_.clear();
}

void PgConnection::open() {
    close();
    conn_ = PQconnectdb(conninfo_.constData());
    if (PQstatus(conn_) != CONNECTION_OK) {
        // libpq hands back an object even when connecting fails, and the message lives in it, so
        // it is copied before close() frees it.
        const QString why = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
        close();
        throw PgError("08006", why);
    }
    // Times leave the database in UTC; a stuck statement must not hold a worker forever.
    run("SET TimeZone = 'UTC'; SET application_name = 'velkaro-gateway'; SET statement_timeout = '60s'");
}

void PgConnection::ensureOpen() {
    // The status is what libpq last noticed; a server that vanished silently shows up only when
    // the next statement fails.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) open();
}

bool PgConnection::inTransaction() const {
    if (!conn_) return false;
    const auto s = PQtransactionStatus(conn_);
    // A failed transaction counts too, since it stays open until it is rolled back.
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

PgError PgConnection::errorOf(PGresult* r) const {
    auto field = [r](int code) { return QString::fromUtf8(r ? PQresultErrorField(r, code) : nullptr); };
    QByteArray state = r ? QByteArray(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : QByteArray();
    // A session ended by the server may carry another state, such as 57P01; once the connection is
    // gone it is reported as 08006, so isConnectionFailure() holds.
    if (state.isEmpty() || PQstatus(conn_) != CONNECTION_OK) state = "08006";
    QString message = field(PG_DIAG_MESSAGE_PRIMARY);
    if (message.isEmpty()) message = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
    return PgError(state, message, field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
}

PgResult PgConnection::exec(const QByteArray& sql, const SqlParams& params) {
    if (!conn_) open();
    // libpq takes the text as a C string and would silently cut it at the NUL.
    if (sql.contains('\0')) throw PgError("22021", "statement holds a NUL byte");
    std::vector<const char*> values(size_t(params.size()));
    for (int i = 0; i < params.size(); ++i)
        values[size_t(i)] = params.isNull(i) ? nullptr : params.value(i).constData();
    PGresult* r =
        PQexecParams(conn_, sql.constData(), params.size(), nullptr, values.data(), nullptr, nullptr, 0);
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        // The error is copied out before PQclear frees the fields it is read from.
        PgError e = errorOf(r);
        PQclear(r);
        throw e;
    }
    return PgResult(r);
}

void PgConnection::run(const QByteArray& sql) {
    if (!conn_) open();
    // PQexec accepts several statements separated by semicolons and returns only the last result,
    // or the error that stopped them.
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
    // Checked before anything is sent, so that a refusal leaves the connection as it was.
    for (const Step& step : steps)
        if (step.sql.contains('\0')) throw PgError("22021", "statement holds a NUL byte");

    // What each result the server sends back answers, in order.
    enum class Answer { Drop, Prepare, Statement };
    // `step` points into the caller's list, which outlives the call.
    struct Sent {
        Answer answer;
        const Step* step = nullptr;
        QByteArray name;
    };
    std::vector<Sent> sent;
    // At worst each step sends a prepare and a statement, plus one DEALLOCATE: 3 steps need 7
    // entries.
    sent.reserve(size_t(steps.size()) * 2 + 1);
    auto lost = [this] {
        const PgError e("08006", QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
        close();
        return e;
    };

    // Nothing has been sent yet, so the connection is kept.
    if (PQenterPipelineMode(conn_) != 1) throw PgError("08000", "cannot enter pipeline mode");
    // Each statement's name on this connection, looked up once; empty when it is to be prepared.
    QVarLengthArray<QByteArray, 8> names(steps.size());
    bool preparesNew = false;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        if (!steps[i].reuse) continue;
        names[i] = prepared_.value(steps[i].sql);
        preparesNew = preparesNew || names[i].isEmpty();
    }
    // Dropping has to come before any step is queued. It also takes the names just looked up, so
    // with 64 kept, a batch of two known statements and one new one prepares all three again.
    if (preparesNew && prepared_.size() >= maxPrepared) {
        if (PQsendQueryParams(conn_, "DEALLOCATE ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
            throw lost();
        sent.push_back({Answer::Drop, nullptr, {}});
        prepared_.clear();
        for (QByteArray& name : names) name.clear();
    }
    std::vector<const char*> values;
    for (qsizetype at = 0; at < steps.size(); ++at) {
        const Step& step = steps[at];
        const int count = step.params ? step.params->size() : 0;
        // One buffer serves all steps, because libpq copies the values into its own output before
        // the send call returns.
        values.resize(size_t(count));
        for (int i = 0; i < count; ++i)
            values[size_t(i)] = step.params->isNull(i) ? nullptr : step.params->value(i).constData();
        int ok = 1;
        if (step.reuse) {
            QByteArray& name = names[at];
            if (name.isEmpty()) {
                // The counter is not reset, so a name never meets an older one, even when the same
                // text is prepared twice in a batch.
                name = "velkaro_" + QByteArray::number(++nextName_);
                ok = PQsendPrepare(conn_, name.constData(), step.sql.constData(), count, nullptr);
                sent.push_back({Answer::Prepare, &step, name});
            }
            ok =
                ok && PQsendQueryPrepared(conn_, name.constData(), count, values.data(), nullptr, nullptr, 0);
        } else {
            ok = PQsendQueryParams(conn_, step.sql.constData(), count, nullptr, values.data(), nullptr,
                                   nullptr, 0);
        }
        if (ok != 1) throw lost();
        sent.push_back({Answer::Statement, &step, {}});
    }
    // The sync ends the batch: after an error the server skips everything up to it, then answers
    // normally again.
    if (PQpipelineSync(conn_) != 1) throw lost();

    // For a known reused statement, a new one and a plain one, `sent` holds Statement, Prepare,
    // Statement, Statement; only the three Statement answers are kept, so results line up with
    // steps.
    QList<PgResult> results;
    results.reserve(steps.size());
    std::optional<PgError> failure;
    size_t next = 0;
    // One result (then NULL) per message sent, then the sync point.
    while (true) {
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            // A null normally just ends one message's results, but a broken connection gives nulls
            // without end, so the status is what stops the loop.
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
        const Sent* what = next < sent.size() ? &sent[next++] : nullptr;
        const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        if (ok && what && what->answer == Answer::Statement) {
            // PgResult now owns the result, so it skips the PQclear below.
            results.append(PgResult(r));
            continue;
        }
        // Recorded only on success, so a prepare that failed or was skipped leaves no name behind
        // for later batches.
        if (ok && what && what->answer == Answer::Prepare) prepared_.insert(what->step->sql, what->name);
        // Skipped statements come back as aborted and carry no cause of their own, so the first
        // real error is kept.
        if (!ok && !failure && status != PGRES_PIPELINE_ABORTED) failure = errorOf(r);
        PQclear(r);
    }
    // PQexec is refused in pipeline mode, so this has to precede the ROLLBACK.
    if (conn_ && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
    if (failure) {
        if (failure->isConnectionFailure())
            close();
        else if (inTransaction())
            run("ROLLBACK");
        throw *failure;
    }
    return results;
}
