#include "backend/gateway/realtime_db.h"

#include <QDebug>
#include <QJsonDocument>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "backend/gateway/sql_text.h"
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

// A statement that failed while the connection stayed up. A lost connection or a server going down
// is no answer; everything else is a refusal.
RealtimeDb::Verdict verdictOfError(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const QByteArray code(state ? state : "");
    return code.startsWith("08") || code.startsWith("57") ? RealtimeDb::Verdict::Failed
                                                          : RealtimeDb::Verdict::No;
}

// Text parameters as libpq takes them; a null QByteArray binds SQL null.
std::vector<const char*> valuesOf(const QList<QByteArray>& params) {
    std::vector<const char*> values;
    values.reserve(size_t(params.size()));
    for (const auto& p : params) values.push_back(p.isNull() ? nullptr : p.constData());
    return values;
}

// `count` segments in one pipeline, each its own implicit transaction: `send(i)` queues the segment's
// two statements (the role and claims set locally, then the question) and a sync follows, which ends the
// transaction and with it the role; `take(i, answer)` gets the question's result. A refusal (permission
// denied, a bad value) aborts only its own segment. False when the pipeline could not start
// or the connection broke, which drops the connection; what was taken before stays taken.
template <typename Send, typename Take>
bool runSegments(PGconn* c, int count, Send send, Take take) {
    if (count == 0) return true;
    if (PQenterPipelineMode(c) != 1) return false;
    constexpr int kBurst = 32;  // keeps each burst well inside the socket buffers
    bool broken = false;
    for (int start = 0; start < count && !broken; start += kBurst) {
        const int end = std::min(count, start + kBurst);
        for (int i = start; i < end && !broken; ++i) broken = !send(i) || !PQpipelineSync(c);
        for (int i = start; i < end && !broken; ++i) {
            Result set = nextStatement(c);
            Result answer = nextStatement(c);
            if (!set || !answer || !awaitSync(c)) {
                broken = true;
                break;
            }
            take(i, answer.get());
        }
    }
    if (broken || PQstatus(c) != CONNECTION_OK) {
        workerConn.reset();
        prepared.clear();
        return false;
    }
    PQexitPipelineMode(c);
    return true;
}

// Segments of the checks, each answered Yes when it gives a row whose first value is not false.
QList<RealtimeDb::Answer> runChecks(const QByteArray& conninfo, const QList<RealtimeDb::Check>& checks) {
    QList<RealtimeDb::Answer> out(checks.size());
    PGconn* c = workerConnection(conninfo);
    if (!c) return out;
    // Prepared before the pipeline starts; a statement that does not prepare (a bad table name, say)
    // is sent as it is and refused in its own segment.
    const QByteArray become = preparedName(c, kBecomeCaller, 3);
    QList<QByteArray> names;
    for (const auto& q : checks) names << preparedName(c, q.sql, int(q.params.size()));
    if (become.isEmpty()) return out;
    runSegments(
        c, int(checks.size()),
        [&](int i) {
            const auto& q = checks[i];
            const char* setParams[3] = {q.role.constData(), q.claims.constData(), q.sub.constData()};
            const std::vector<const char*> values = valuesOf(q.params);
            const int n = int(values.size());
            return PQsendQueryPrepared(c, become.constData(), 3, setParams, nullptr, nullptr, 0) &&
                   (names[i].isEmpty() ? PQsendQueryParams(c, q.sql.constData(), n, nullptr, values.data(),
                                                           nullptr, nullptr, 0)
                                       : PQsendQueryPrepared(c, names[i].constData(), n, values.data(),
                                                             nullptr, nullptr, 0));
        },
        [&](int i, const PGresult* r) {
            if (PQresultStatus(r) == PGRES_TUPLES_OK) {
                const bool yes =
                    PQntuples(r) > 0 && PQnfields(r) > 0 && !(PQgetisnull(r, 0, 0) || value(r, 0, 0) == "f");
                out[i].verdict = yes ? RealtimeDb::Verdict::Yes : RealtimeDb::Verdict::No;
                for (int row = 0; row < PQntuples(r); ++row) {
                    QList<QByteArray> values;
                    for (int col = 0; col < PQnfields(r); ++col) values << value(r, row, col);
                    out[i].rows << values;
                }
            } else if (PQstatus(c) == CONNECTION_OK) {
                out[i].verdict = verdictOfError(r);
            }
        });
    return out;
}

constexpr const char* kBecomeRole =
    "select set_config('role', $1, true), set_config('request.jwt.claim.role', $1, true)";

// The readers are looped over inside the server, by a function of this session (gone with the
// connection, like the prepared statements): each reader's lookup is its own run of one cached plan,
// as that reader, over all the rows asked. One SQL statement that switched the claims reader by
// reader would be wrong: the policies' uncorrelated subqueries (the caller's chats) are worked out
// once per statement, for whichever reader comes first. $1 holds the readers' subs, $2 their claims;
// `lookup` gives the 1-based places of the rows the current reader may read.
QByteArray readersFunction(PGconn* c, const QByteArray& args, const QByteArray& lookup) {
    const QByteArray body =
        "begin\n"
        "  for rt_i in 1 .. coalesce(array_length($1, 1), 0) loop\n"
        "    perform set_config('request.jwt.claims', $2[rt_i], true),\n"
        "            set_config('request.jwt.claim.sub', $1[rt_i], true);\n"
        "    return query select rt_i, rt_place from (" +
        lookup +
        ") rt_rows (rt_place);\n"
        "  end loop;\n"
        "end";
    const QByteArray key = "function(" + args + ")" + body;
    const auto it = prepared.constFind(key);
    if (it != prepared.constEnd()) return *it;
    char* literal = PQescapeLiteral(c, body.constData(), size_t(body.size()));
    if (!literal) return {};
    const QByteArray name = "pg_temp.rt_readers" + QByteArray::number(prepared.size());
    const QByteArray sql = "create function " + name + "(text[], text[]" + args +
                           ") returns table (rt_reader int, rt_row int) language plpgsql as " + literal;
    PQfreemem(literal);
    if (!exec(c, sql.constData(), {})) return {};
    prepared.insert(key, name);
    return name;
}

// The statements one table's questions need, prepared on this connection. Both take the rows' keys
// as one array per key column.
struct TableStatements {
    QByteArray read;     // (reader, row) for each row each reader may read
    QByteArray readOne;  // the same for one row, its key as plain values: a far simpler plan to start
    QByteArray present;  // the rows still there at all (as service_role)
};

TableStatements tableStatements(PGconn* c, const RealtimeTable& t) {
    if (t.keys.isEmpty()) return {};
    // "select k.rt_n::int from unnest($3::uuid[]) with ordinality k (rt_k1, rt_n) cross join lateral
    // (select from public.messages r where r.id = k.rt_k1 limit 1) f", the arrays numbered from
    // `first`. Lateral, so each key is an index lookup whatever the planner guesses of the table.
    auto rowsOf = [&t](int first) {
        QByteArray arrays, columns, on;
        for (int i = 0; i < t.keys.size(); ++i) {
            const QByteArray sep = i ? ", " : "";
            const QByteArray k = "rt_k" + QByteArray::number(i + 1);
            arrays += sep + "$" + QByteArray::number(first + i) +
                      "::" + sql_text::ident(t.types.value(t.keys[i])) + "[]";
            columns += sep + k;
            on += (i ? " and r." : "r.") + sql_text::ident(t.keys[i]) + " = k." + k;
        }
        return "select k.rt_n::int from unnest(" + arrays + ") with ordinality k (" + columns +
               ", rt_n) cross join lateral (select from " + sql_text::qualified(t.schema, t.name) +
               " r where " + on + " limit 1) f";
    };
    QByteArray args, call;
    for (int i = 0; i < t.keys.size(); ++i) {
        const QByteArray type = sql_text::ident(t.types.value(t.keys[i])) + "[]";
        args += ", " + type;
        call += ", $" + QByteArray::number(i + 3) + "::" + type;
    }
    QByteArray oneArgs, oneCall, oneOn;
    for (int i = 0; i < t.keys.size(); ++i) {
        const QByteArray type = sql_text::ident(t.types.value(t.keys[i]));
        const QByteArray n = QByteArray::number(i + 3);
        oneArgs += ", " + type;
        oneCall += ", $" + n + "::" + type;
        oneOn += (i ? " and r." : "r.") + sql_text::ident(t.keys[i]) + " = $" + n;
    }
    const QByteArray fn = readersFunction(c, args, rowsOf(3));
    const QByteArray one = readersFunction(
        c, oneArgs,
        "select 1 from " + sql_text::qualified(t.schema, t.name) + " r where " + oneOn + " limit 1");
    if (fn.isEmpty() || one.isEmpty()) return {};
    TableStatements out{preparedName(c, "select * from " + fn + "($1::text[], $2::text[]" + call + ")",
                                     int(t.keys.size()) + 2),
                        preparedName(c, "select * from " + one + "($1::text[], $2::text[]" + oneCall + ")",
                                     int(t.keys.size()) + 2),
                        preparedName(c, rowsOf(1), int(t.keys.size()))};
    if (out.read.isEmpty() || out.readOne.isEmpty() || out.present.isEmpty()) return {};
    return out;
}

// One statement of a pipeline, as `role`.
struct Step {
    QByteArray role;
    QByteArray statement;  // prepared
    QList<QByteArray> params;
};
struct StepResult {
    RealtimeDb::Verdict verdict = RealtimeDb::Verdict::Failed;  // Yes: it gave rows (maybe none)
    QList<QList<int>> rows;                                     // as integers
};

// Each step is one segment of the pipeline as its role. Empty when the connection broke (it is dropped
// then).
QList<StepResult> runSteps(PGconn* c, const QByteArray& become, const QList<Step>& steps) {
    QList<StepResult> out(steps.size());
    const bool ok = runSegments(
        c, int(steps.size()),
        [&](int i) {
            const Step& s = steps[i];
            const char* role[1] = {s.role.constData()};
            const std::vector<const char*> values = valuesOf(s.params);
            return PQsendQueryPrepared(c, become.constData(), 1, role, nullptr, nullptr, 0) &&
                   PQsendQueryPrepared(c, s.statement.constData(), int(values.size()), values.data(), nullptr,
                                       nullptr, 0);
        },
        [&](int i, const PGresult* r) {
            if (PQresultStatus(r) == PGRES_TUPLES_OK) {
                out[i].verdict = RealtimeDb::Verdict::Yes;
                for (int row = 0; row < PQntuples(r); ++row) {
                    QList<int> values;
                    for (int col = 0; col < PQnfields(r); ++col) values << value(r, row, col).toInt();
                    out[i].rows << values;
                }
            } else if (PQstatus(c) == CONNECTION_OK) {
                out[i].verdict = verdictOfError(r);
            }
        });
    return ok ? out : QList<StepResult>{};
}

// A text[] literal of `items`, each quoted. Built directly: a part's readers' claims make it long.
QByteArray arrayOf(const QList<QByteArray>& items) {
    qsizetype size = 2;
    for (const auto& i : items) size += i.size() + 3;
    QByteArray out;
    out.reserve(size + size / 8);
    out += '{';
    for (qsizetype n = 0; n < items.size(); ++n) {
        if (n) out += ',';
        out += '"';
        for (const char c : items[n]) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// Verdicts for some rows of a batch and some of their readers, asked in as few statements as the
// readers' roles allow.
class ReaderAnswers {
public:
    using Verdict = RealtimeDb::Verdict;

    ReaderAnswers(const QList<RealtimeDb::RowQuestion>& rows, const QList<RealtimeDb::Reader>& readers)
        : rows_(rows), readers_(readers) {
        for (const auto& row : rows) {
            verdicts << RealtimeDb::RowVerdicts(row.readers.size(), Verdict::Failed);
            QHash<int, int> places;
            for (int p = 0; p < row.readers.size(); ++p) places.insert(row.readers[p], p);
            placeOf_ << places;
        }
    }

    // One step per role of the readers of `which` rows (those with a verdict `only`, when given):
    // `statement` with the readers' subs and claims, then `tail`.
    void ask(QList<Step>& steps, const QList<int>& which, const QByteArray& statement,
             const QList<QByteArray>& tail, std::optional<Verdict> only = {}) {
        QMap<QByteArray, QList<int>> byRole;
        QSet<int> seen;
        for (int row : which)
            for (int p = 0; p < rows_[row].readers.size(); ++p) {
                const int r = rows_[row].readers[p];
                if ((!only || verdicts[row][p] == *only) && !seen.contains(r)) {
                    seen.insert(r);
                    byRole[readers_[r].role] << r;
                }
            }
        for (auto g = byRole.cbegin(); g != byRole.cend(); ++g) {
            QList<QByteArray> subs, claims;
            for (int r : *g) {
                subs << readers_[r].sub;
                claims << (readers_[r].claims.isEmpty() ? QByteArray("{}") : readers_[r].claims);
            }
            steps << Step{g.key(), statement, QList<QByteArray>{arrayOf(subs), arrayOf(claims)} + tail};
            asked_ << Asked{which, *g, only};
        }
    }

    // Takes the answers of the steps `ask` made, in order, from `first` on. A reader's verdict on a
    // row that was asked about (Failed, or the `only` it was asked for) turns to Yes or No.
    void settle(const QList<StepResult>& results, int first) {
        for (int i = 0; i < asked_.size(); ++i) {
            const StepResult& res = results[first + i];
            if (res.verdict == Verdict::Failed) continue;
            const Asked& a = asked_[i];
            QSet<QPair<int, int>> open;  // (row, place)
            for (int row : a.rows)
                for (int r : a.readers) {
                    const int p = placeOf_[row].value(r, -1);
                    if (p < 0 ||
                        !(verdicts[row][p] == Verdict::Failed || (a.only && verdicts[row][p] == *a.only)))
                        continue;
                    verdicts[row][p] = Verdict::No;
                    open.insert({row, p});
                }
            for (const QList<int>& pair : res.rows) {
                // (reader, row), both 1-based places in what was asked
                if (pair.size() < 2 || pair[0] < 1 || pair[0] > a.readers.size() || pair[1] < 1 ||
                    pair[1] > a.rows.size())
                    continue;
                const int row = a.rows[pair[1] - 1];
                const int p = placeOf_[row].value(a.readers[pair[0] - 1], -1);
                if (open.contains({row, p})) verdicts[row][p] = Verdict::Yes;
            }
        }
        asked_.clear();
    }
    void fail(const QList<int>& which, Verdict from) {
        for (int row : which)
            for (auto& v : verdicts[row])
                if (v == from) v = Verdict::Failed;
        asked_.clear();
    }

    QList<RealtimeDb::RowVerdicts> verdicts;

private:
    struct Asked {
        QList<int> rows;
        QList<int> readers;
        std::optional<Verdict> only;
    };
    const QList<RealtimeDb::RowQuestion>& rows_;
    const QList<RealtimeDb::Reader>& readers_;
    QList<QHash<int, int>> placeOf_;  // per row: reader -> its place in row.readers
    QList<Asked> asked_;
};

// The keys of `which` rows as one array parameter per key column.
QList<QByteArray> keyArrays(const QList<RealtimeDb::RowQuestion>& rows, const QList<int>& which) {
    QList<QList<QByteArray>> columns(rows[which.first()].table.keys.size());
    for (int row : which)
        for (int k = 0; k < columns.size(); ++k) columns[k] << rows[row].key.value(k);
    QList<QByteArray> out;
    for (const auto& column : columns) out << arrayOf(column);
    return out;
}

// The tables and the JSON of `which` rows (`field` of each), for the deletion question.
QList<QByteArray> deletionArrays(const QList<RealtimeDb::RowQuestion>& rows, const QList<int>& which,
                                 QByteArray RealtimeDb::RowQuestion::*field) {
    QList<QByteArray> tables, json;
    for (int row : which) {
        tables << rows[row].table.name.toUtf8();
        json << rows[row].*field;
    }
    return {arrayOf(tables), arrayOf(json)};
}

QList<RealtimeDb::RowVerdicts> runReaders(const QByteArray& conninfo,
                                          const QList<RealtimeDb::RowQuestion>& rows,
                                          const QList<RealtimeDb::Reader>& readers) {
    using Verdict = RealtimeDb::Verdict;
    ReaderAnswers answers(rows, readers);
    PGconn* c = workerConnection(conninfo);
    if (!c) return answers.verdicts;
    // Prepared before the pipeline starts.
    const QByteArray become = preparedName(c, kBecomeRole, 1);
    // A deleted row cannot be read again: what it belonged to decides (realtime.may_see_delete).
    const QByteArray fn =
        readersFunction(c, ", text[], jsonb[]",
                        "select d.rt_n::int from unnest($3, $4) with ordinality d (rt_t, rt_o, rt_n)"
                        " where realtime.may_see_delete(d.rt_t, d.rt_o)");
    const QByteArray gone =
        fn.isEmpty()
            ? QByteArray()
            : preparedName(c, "select * from " + fn + "($1::text[], $2::text[], $3::text[], $4::jsonb[])", 4);
    QMap<QString, QList<int>> byTable;  // the rows still to be read, by table
    QList<int> deleted;
    for (int i = 0; i < rows.size(); ++i) (rows[i].deleted ? deleted : byTable[rows[i].table.name]) << i;
    QHash<QString, TableStatements> statements;
    for (auto it = byTable.cbegin(); it != byTable.cend(); ++it)
        statements.insert(it.key(), tableStatements(c, rows[it->first()].table));
    if (become.isEmpty() || gone.isEmpty() || PQstatus(c) != CONNECTION_OK) return answers.verdicts;

    QList<Step> steps;
    if (!deleted.isEmpty())
        answers.ask(steps, deleted, gone, deletionArrays(rows, deleted, &RealtimeDb::RowQuestion::oldKeys));
    for (auto it = byTable.cbegin(); it != byTable.cend(); ++it) {
        const TableStatements& t = statements[it.key()];
        if (t.read.isEmpty()) continue;
        if (it->size() == 1)
            answers.ask(steps, *it, t.readOne, rows[it->first()].key);
        else
            answers.ask(steps, *it, t.read, keyArrays(rows, *it));
    }
    const QList<StepResult> first = runSteps(c, become, steps);
    if (first.size() != steps.size()) return answers.verdicts;
    answers.settle(first, 0);

    // A row updated and deleted at once is gone by the time its readers look it up. Whether a row some
    // reader did not find is still there is asked afterwards, so one still there now was there for
    // them too; the readers of a row that is gone are asked, as for a deletion, what it belonged to.
    QList<Step> present;
    QList<QString> presentOf;
    for (auto it = byTable.cbegin(); it != byTable.cend(); ++it) {
        const TableStatements& t = statements[it.key()];
        const bool refused = std::any_of(
            it->cbegin(), it->cend(), [&](int row) { return answers.verdicts[row].contains(Verdict::No); });
        if (t.read.isEmpty() || !refused) continue;
        present << Step{"service_role", t.present, keyArrays(rows, *it)};
        presentOf << it.key();
    }
    if (present.isEmpty()) return answers.verdicts;
    const QList<StepResult> there = runSteps(c, become, present);
    if (there.size() != present.size()) return answers.verdicts;
    QList<int> goneRows;
    for (int i = 0; i < presentOf.size(); ++i) {
        if (there[i].verdict != Verdict::Yes) continue;
        const QList<int>& which = byTable[presentOf[i]];
        QSet<int> found;
        for (const QList<int>& place : there[i].rows) found.insert(which.value(place.value(0) - 1, -1));
        for (int row : which)
            if (!found.contains(row) && answers.verdicts[row].contains(Verdict::No)) goneRows << row;
    }
    if (goneRows.isEmpty()) return answers.verdicts;
    QList<Step> again;
    answers.ask(again, goneRows, gone, deletionArrays(rows, goneRows, &RealtimeDb::RowQuestion::record),
                Verdict::No);
    const QList<StepResult> second = runSteps(c, become, again);
    if (second.size() != again.size())
        answers.fail(goneRows, Verdict::No);  // no answer: their clients reload rather than miss them
    else
        answers.settle(second, 0);
    return answers.verdicts;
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

RealtimeDb::RealtimeDb(QByteArray conninfo, int workers, bool keepWorkers) : conninfo_(std::move(conninfo)) {
    pool_.setMaxThreadCount(workers);
    pool_.setExpiryTimeout(keepWorkers ? -1 : 30'000);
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
            for (RealtimeTable& t : out.tables) t.encodeColumns();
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
        worker_call::post(worker_call::anchorHere(), context, [done = std::move(done)]() { done({}); });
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

QList<RealtimeDb::RowVerdicts> RealtimeDb::askReaders(const QByteArray& conninfo,
                                                      const QList<RowQuestion>& rows,
                                                      const QList<Reader>& readers) {
    return runReaders(conninfo, rows, readers);
}

void RealtimeDb::purge(int olderThanSeconds) {
    pool_.start([conninfo = conninfo_, olderThanSeconds]() {
        PGconn* c = workerConnection(conninfo);
        if (!c) return;
        exec(c, "delete from realtime.changes where created_at < now() - make_interval(secs => $1::int)",
             {QByteArray::number(olderThanSeconds)});
    });
}
