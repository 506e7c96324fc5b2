#include "backend/gateway/realtime_db.h"

#include <QDebug>
#include <QJsonDocument>
#include <memory>
#include <vector>

#include "backend/gateway/worker_call.h"

namespace {

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

thread_local Conn workerConn;
// Statements prepared on this worker's connection, by their text.
thread_local QHash<QByteArray, QByteArray> prepared;

// The worker's connection, opened (again) when needed; null when the database cannot be reached.
PGconn* workerConnection(const QByteArray& conninfo) {
    if (workerConn && PQstatus(workerConn.get()) == CONNECTION_OK) return workerConn.get();
    workerConn.reset();
    prepared.clear();
    QString error;
    workerConn.reset(RealtimeDb::connect(conninfo, &error));
    return workerConn.get();
}

void dropBroken(PGconn* c) {
    if (c && PQstatus(c) != CONNECTION_OK && workerConn.get() == c) {
        workerConn.reset();
        prepared.clear();
    }
}

constexpr const char* kBecomeCaller =
    "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
    " set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true)";

// The name of `sql` prepared on this connection (the row checks repeat for every change, and
// planning them each time would cost more than running them). Empty when it cannot be prepared.
QByteArray preparedName(PGconn* c, const QByteArray& sql, int params) {
    const auto it = prepared.constFind(sql);
    if (it != prepared.constEnd()) return *it;
    const QByteArray name = "rt" + QByteArray::number(prepared.size());
    Result r(PQprepare(c, name.constData(), sql.constData(), params, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return {};
    prepared.insert(sql, name);
    return name;
}

// Runs one statement with text parameters; null result on any failure.
Result exec(PGconn* c, const char* sql, const std::vector<QByteArray>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.isNull() ? nullptr : p.constData());
    Result r(PQexecParams(c, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        qWarning().noquote() << "realtime query failed:" << QString::fromUtf8(PQerrorMessage(c)).trimmed();
        dropBroken(c);
        return nullptr;
    }
    return r;
}

QByteArray value(const PGresult* r, int row, int col) {
    return QByteArray(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

QJsonObject jsonObject(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return {};
    return QJsonDocument::fromJson(value(r, row, col)).object();
}

RealtimeDb::Changes readChanges(PGresult* r) {
    RealtimeDb::Changes out;
    out.ok = true;
    for (int i = 0; i < PQntuples(r); ++i) {
        RealtimeRowChange c;
        c.id = value(r, i, 0).toLongLong();
        c.schema = QString::fromUtf8(value(r, i, 1));
        c.table = QString::fromUtf8(value(r, i, 2));
        c.op = QString::fromUtf8(value(r, i, 3));
        c.record = jsonObject(r, i, 4);
        c.oldKeys = jsonObject(r, i, 5);
        c.commitTimestamp = QString::fromUtf8(value(r, i, 6));
        out.rows << c;
    }
    return out;
}

constexpr const char* kChangeColumns =
    "select id, table_schema, table_name, op, record::text, old_keys::text,"
    " to_char(created_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') from realtime.changes ";

// The next result of a pipelined statement, then the null that ends it. Null when the connection broke.
Result nextStatement(PGconn* c) {
    Result r(PQgetResult(c));
    if (!r) return nullptr;
    while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    return r;
}

bool awaitSync(PGconn* c) {
    for (int guard = 0; guard < 4; ++guard) {
        Result r(PQgetResult(c));
        if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) return true;
        if (PQstatus(c) != CONNECTION_OK) return false;
    }
    return false;
}

// Each question is one implicit transaction of the pipeline: the role and claims set locally, then
// the question, then a sync, which ends the transaction and with it the role. A refusal (permission
// denied, a bad value) aborts only its own segment.
QList<RealtimeDb::Answer> runChecks(const QByteArray& conninfo, const QList<RealtimeDb::Check>& checks) {
    QList<RealtimeDb::Answer> out(checks.size());
    PGconn* c = workerConnection(conninfo);
    if (!c) return out;
    // Prepared before the pipeline starts; a statement that does not prepare (a bad table name, say)
    // is sent as it is and refused in its own segment.
    const QByteArray become = preparedName(c, kBecomeCaller, 3);
    QList<QByteArray> names;
    for (const auto& q : checks) names << preparedName(c, q.sql, int(q.params.size()));
    if (become.isEmpty() || PQenterPipelineMode(c) != 1) return out;
    constexpr int kChunk = 32;  // keeps each burst well inside the socket buffers
    bool broken = false;
    for (int start = 0; start < checks.size() && !broken; start += kChunk) {
        const int end = std::min<int>(int(checks.size()), start + kChunk);
        for (int i = start; i < end && !broken; ++i) {
            const auto& q = checks[i];
            const char* setParams[3] = {q.role.constData(), q.claims.constData(), q.sub.constData()};
            broken = !PQsendQueryPrepared(c, become.constData(), 3, setParams, nullptr, nullptr, 0);
            std::vector<const char*> values;
            for (const auto& p : q.params) values.push_back(p.isNull() ? nullptr : p.constData());
            const int n = int(values.size());
            broken =
                broken || !(names[i].isEmpty() ? PQsendQueryParams(c, q.sql.constData(), n, nullptr,
                                                                   values.data(), nullptr, nullptr, 0)
                                               : PQsendQueryPrepared(c, names[i].constData(), n,
                                                                     values.data(), nullptr, nullptr, 0));
            broken = broken || !PQpipelineSync(c);
        }
        if (broken) break;
        for (int i = start; i < end; ++i) {
            Result set = nextStatement(c);
            Result answer = nextStatement(c);
            if (!set || !answer || !awaitSync(c)) {
                broken = true;
                break;
            }
            const auto status = PQresultStatus(answer.get());
            if (status == PGRES_TUPLES_OK) {
                const PGresult* r = answer.get();
                const bool yes =
                    PQntuples(r) > 0 && PQnfields(r) > 0 && !(PQgetisnull(r, 0, 0) || value(r, 0, 0) == "f");
                out[i].verdict = yes ? RealtimeDb::Verdict::Yes : RealtimeDb::Verdict::No;
                for (int row = 0; row < PQntuples(r); ++row) {
                    QList<QByteArray> values;
                    for (int col = 0; col < PQnfields(r); ++col) values << value(r, row, col);
                    out[i].rows << values;
                }
            } else if (PQstatus(c) == CONNECTION_OK) {
                const char* state = PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE);
                // A lost connection or a server going down is no answer; everything else is a refusal.
                const QByteArray s(state ? state : "");
                out[i].verdict = s.startsWith("08") || s.startsWith("57") ? RealtimeDb::Verdict::Failed
                                                                          : RealtimeDb::Verdict::No;
            }
        }
    }
    if (broken || PQstatus(c) != CONNECTION_OK) {
        workerConn.reset();
        prepared.clear();
        return out;
    }
    PQexitPipelineMode(c);
    return out;
}

}  // namespace

PGconn* RealtimeDb::connect(const QByteArray& conninfo, QString* error) {
    const char* keys[] = {"dbname", "connect_timeout", "application_name", "keepalives_idle", nullptr};
    const char* values[] = {conninfo.constData(), "5", "velkaro-realtime", "30", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
        if (error) *error = QString::fromUtf8(PQerrorMessage(c)).trimmed();
        PQfinish(c);
        return nullptr;
    }
    // The row checks run again for every change and every subscriber: one generic plan each, not a
    // fresh custom plan per execution.
    Result r(PQexec(
        c, "SET TimeZone = 'UTC'; SET statement_timeout = '30s'; SET plan_cache_mode = force_generic_plan"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        if (error) *error = QString::fromUtf8(PQerrorMessage(c)).trimmed();
        PQfinish(c);
        return nullptr;
    }
    return c;
}

RealtimeDb::RealtimeDb(QByteArray conninfo, int workers) : conninfo_(std::move(conninfo)) {
    pool_.setMaxThreadCount(workers);
    pool_.setExpiryTimeout(-1);
}

RealtimeDb::~RealtimeDb() {
    pool_.waitForDone();
}

void RealtimeDb::loadCatalog(QObject* context, std::function<void(Catalog)> done) {
    worker_call::run(
        pool_, context,
        [conninfo = conninfo_]() {
            Catalog out;
            PGconn* c = workerConnection(conninfo);
            if (!c) {
                out.error = QStringLiteral("database unavailable");
                return out;
            }
            Result cols = exec(
                c,
                "select c.relname, a.attname, t.typname, array_position(i.indkey::int2[], a.attnum),"
                " has_column_privilege('anon', c.oid, a.attnum, 'SELECT'),"
                " has_column_privilege('authenticated', c.oid, a.attnum, 'SELECT'),"
                " has_column_privilege('service_role', c.oid, a.attnum, 'SELECT')"
                " from realtime.published p"
                " join pg_class c on c.relname = p.table_name and c.relnamespace = 'public'::regnamespace"
                " join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped"
                " join pg_type t on t.oid = a.atttypid"
                " left join pg_index i on i.indrelid = c.oid and i.indisprimary"
                " order by c.relname, a.attnum",
                {});
            Result last = cols ? exec(c, "select coalesce(max(id), 0) from realtime.changes", {}) : nullptr;
            if (!cols || !last) {
                out.error = QStringLiteral("cannot read the published tables");
                return out;
            }
            QHash<QString, QMap<int, QString>> keys;
            for (int i = 0; i < PQntuples(cols.get()); ++i) {
                const QString table = QString::fromUtf8(value(cols.get(), i, 0));
                RealtimeTable& t = out.tables[table];
                t.schema = QStringLiteral("public");
                t.name = table;
                RealtimeTable::Column col;
                col.name = QString::fromUtf8(value(cols.get(), i, 1));
                col.type = QString::fromUtf8(value(cols.get(), i, 2));
                if (!PQgetisnull(cols.get(), i, 3))
                    keys[table].insert(value(cols.get(), i, 3).toInt(), col.name);
                const char* roles[] = {"anon", "authenticated", "service_role"};
                for (int r = 0; r < 3; ++r)
                    if (value(cols.get(), i, 4 + r) == "t") col.readers.insert(roles[r]);
                t.types.insert(col.name, col.type);
                t.columns << col;
            }
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                out.tables[it.key()].keys = it.value().values();
            out.lastChangeId = value(last.get(), 0, 0).toLongLong();
            out.ok = true;
            return out;
        },
        std::move(done));
}

void RealtimeDb::fetch(QList<qint64> ids, QObject* context, std::function<void(Changes)> done) {
    worker_call::run(
        pool_, context,
        [conninfo = conninfo_, ids = std::move(ids)]() {
            PGconn* c = workerConnection(conninfo);
            if (!c) return Changes{};
            QByteArray list = "{";
            for (int i = 0; i < ids.size(); ++i) list += (i ? "," : "") + QByteArray::number(ids[i]);
            list += "}";
            Result r =
                exec(c, (QByteArray(kChangeColumns) + "where id = any($1::bigint[]) order by id").constData(),
                     {list});
            return r ? readChanges(r.get()) : Changes{};
        },
        std::move(done));
}

void RealtimeDb::fetchAfter(qint64 id, int limit, QObject* context, std::function<void(Changes)> done) {
    worker_call::run(
        pool_, context,
        [conninfo = conninfo_, id, limit]() {
            PGconn* c = workerConnection(conninfo);
            if (!c) return Changes{};
            Result r =
                exec(c, (QByteArray(kChangeColumns) + "where id > $1 order by id limit $2").constData(),
                     {QByteArray::number(id), QByteArray::number(limit)});
            return r ? readChanges(r.get()) : Changes{};
        },
        std::move(done));
}

void RealtimeDb::check(QList<Check> checks, QObject* context, std::function<void(QList<Answer>)> done) {
    if (checks.isEmpty()) {
        worker_call::post(context, [done = std::move(done)]() { done({}); });
        return;
    }
    const int workers = std::max(1, pool_.maxThreadCount());
    // Small batches stay on one connection; large ones use every worker.
    const int per = std::max<int>(16, int((checks.size() + workers - 1) / workers));
    // The parts come back on the main thread, so gathering them needs no lock.
    struct Gather {
        QList<QList<Answer>> parts;
        int remaining = 0;
        std::function<void(QList<Answer>)> done;
    };
    auto gather = std::make_shared<Gather>();
    gather->parts.resize((checks.size() + per - 1) / per);
    gather->remaining = int(gather->parts.size());
    gather->done = std::move(done);
    for (int start = 0, k = 0; start < checks.size(); start += per, ++k) {
        QList<Check> part = checks.mid(start, per);
        worker_call::run(
            pool_, context,
            [conninfo = conninfo_, part = std::move(part)]() { return runChecks(conninfo, part); },
            [gather, k](QList<Answer> answers) {
                gather->parts[k] = std::move(answers);
                if (--gather->remaining > 0) return;
                QList<Answer> out;
                for (const auto& p : gather->parts) out += p;
                gather->done(std::move(out));
            });
    }
}

void RealtimeDb::purge(int olderThanSeconds) {
    pool_.start([conninfo = conninfo_, olderThanSeconds]() {
        PGconn* c = workerConnection(conninfo);
        if (!c) return;
        exec(c, "delete from realtime.changes where created_at < now() - make_interval(secs => $1::int)",
             {QByteArray::number(olderThanSeconds)});
    });
}
