// What a REST request costs on its worker: RestHandler::handle on a warm database connection, in a loop,
// next to the same statements sent straight with libpq (role switch and claims, in one round trip and one
// transaction) over a warm connection, in the same run. Single client, so the difference is the
// handler's own time per request; "cpu us" is the calling thread's processor time per request.
// Needs a running local backend: VELKARO_BACKEND_ENV=<state>/env.json build/bench/bench_rest_handler_bench

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/pg_connection.h"
#include "backend/gateway/rest_handler.h"
#include "backend/gateway/schema_cache.h"
#include "bench/prepared_statements.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time as mean, median and 99th percentile, next to processor time, which is kept only as a
// mean because it is summed over all calls.
struct Figures {
    double meanUs = 0, medianUs = 0, p99Us = 0;
    double cpuUs = 0;  // this thread's processor time per call, user and kernel
};

// This clock advances only while the calling thread runs, so time spent blocked on the database's
// answer is left out, as is the work of the server process. Seconds and nanoseconds are joined
// into microseconds: 2 s and 500,000 ns give 2,000,500.
double threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Takes the samples by value, so sorting does not touch the caller's copy. There must be at least
// one, since the sums are divided by their number. With 3000 samples the median is the sorted
// entry 1500 and the 99th percentile entry 2970; the min keeps that index within the vector. cpuUs
// comes in as the total of all calls and goes out per call.
Figures figures(std::vector<double> us, double cpuUs) {
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    return {sum / double(us.size()), us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
            cpuUs / double(us.size())};
}

// Calls alternate between the two, so that the machine's other load weighs on both alike.
std::pair<Figures, Figures> measure(int count, const std::function<void()>& a,
                                    const std::function<void()>& b) {
    for (int i = 0; i < 50; ++i) {  // warm: plans cached, buffers read
        a();
        b();
    }
    std::vector<double> usA, usB;
    usA.reserve(size_t(count));
    usB.reserve(size_t(count));
    double cpuA = 0, cpuB = 0;
    // The wall clock is read inside the two processor clock readings, so the cost of reading the
    // thread's clock stays out of the wall time. The processor time is added to the caller's
    // running total, while the wall time is returned as one sample.
    auto time = [](const std::function<void()>& f, double& cpu) {
        const double c0 = threadCpuUs();
        const auto t0 = Clock::now();
        f();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        cpu += threadCpuUs() - c0;
        return us;
    };
    for (int i = 0; i < count; ++i) {
        usA.push_back(time(a, cpuA));
        usB.push_back(time(b, cpuB));
    }
    return {figures(usA, cpuA), figures(usB, cpuB)};
}

// The statements the gateway sends for one request, prepared, in one pipeline and one transaction as it
// sends them: the role switch and claims (read-only from there for a read), then the statement.
void direct(PGconn* pg, const QByteArray& claims, const QByteArray& method, const QByteArray& path,
            bool readOnly, const QByteArray& statement, const QList<QByteArray>& params) {
    // The order is that of $1 to $7 in the statement below: role, claims, sub, email, method,
    // path, headers. Sub and email are empty here, and the role serves two settings through $1.
    // The pointers borrow from the arguments, which outlive this call.
    const char* claimValues[7] = {"authenticated",    claims.constData(), "",  "",
                                  method.constData(), path.constData(),   "{}"};
    std::vector<const char*> values;
    for (const QByteArray& p : params) values.push_back(p.constData());
    // The third argument, true, makes each setting last only until the transaction ends. The role
    // and claims therefore hold for the statement sent with them and do not leak into the next
    // call on this connection.
    static const QByteArray setClaims =
        "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
        " set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true),"
        " set_config('request.jwt.claim.email', $4, true), set_config('request.method', $5, true),"
        " set_config('request.path', $6, true), set_config('request.headers', $7, true)";
    static const QByteArray setClaimsReadOnly =
        setClaims + ", set_config('transaction_read_only', 'on', true)";
    // Prepared once on this connection, as the gateway keeps its statements.
    static QHash<QByteArray, QByteArray> names;
    // The map of names is static and shared by every call, so every call must pass the same
    // connection: a name prepared on one connection does not exist on another.
    auto prepared = [pg](const QByteArray& sql, int count) {
        return bench::preparedOn(pg, names, sql, count);
    };
    // Both statements are prepared before pipeline mode begins, because PQprepare is a synchronous
    // call and libpq refuses those inside a pipeline. After the first call with a given text this
    // is only a lookup.
    const QByteArray claimsName = prepared(readOnly ? setClaimsReadOnly : setClaims, 7);
    const QByteArray statementName = prepared(statement, int(values.size()));
    PQenterPipelineMode(pg);
    PQsendQueryPrepared(pg, claimsName.constData(), 7, claimValues, nullptr, nullptr, 0);
    PQsendQueryPrepared(pg, statementName.constData(), int(values.size()), values.data(), nullptr, nullptr,
                        0);
    // The sync point flushes what was queued and closes the implicit transaction around both
    // statements. No BEGIN or COMMIT is sent, so it is also what commits a write.
    PQpipelineSync(pg);
    while (true) {
        PGresult* r = PQgetResult(pg);
        // In pipeline mode a null marks the end of one statement's results, not the end of all.
        // For the two statements the sequence is result, null, result, null, sync, so the loop may
        // stop only at the sync.
        if (!r) continue;
        const auto status = PQresultStatus(r);
        // A failure ends the whole bench, so a failed statement never counts as a quick one. If
        // the settings statement fails, the error is reported from its own result, before the
        // aborted one of the statement behind it.
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_SYNC) {
            std::fprintf(stderr, "statement failed: %s\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        PQclear(r);
        // Uses the status saved earlier, since the result itself has just been freed.
        if (status == PGRES_PIPELINE_SYNC) break;
    }
    // Leaving pipeline mode succeeds only when every result has been read, which the loop has done
    // by reaching the sync.
    PQexitPipelineMode(pg);
}

// Builds a request as text and passes it through the same head parser that is timed at the end,
// rather than filling in fields by hand. The body is attached afterwards and is not part of the
// head; Content-Length is taken from it. The parser's result is used unchecked, so the arguments
// must form a valid head.
GatewayRequest request(const QByteArray& method, const QByteArray& target, const QByteArray& token,
                       const QByteArray& anonKey, const QByteArray& body = {},
                       const QByteArray& prefer = {}) {
    QByteArray head =
        method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size());
    if (!prefer.isEmpty()) head += "\r\nPrefer: " + prefer;
    GatewayRequest r = *GatewayRequest::fromHead(head, "127.0.0.1");
    r.body = body;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString envPath = qEnvironmentVariable("VELKARO_BACKEND_ENV");
    QFile f(envPath);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "set VELKARO_BACKEND_ENV to the env.json of a running local backend\n");
        return 2;
    }
    const QJsonObject e = QJsonDocument::fromJson(f.readAll()).object();
    const QByteArray databaseUrl = e.value("DATABASE_URL").toString().toUtf8();
    // Must come before GatewaySettings::load, so that the load can see the variable. The
    // gateway.json it reads is the one beside env.json.
    qputenv("VELKARO_DATABASE_URL", databaseUrl);
    const GatewaySettings settings =
        GatewaySettings::load(QFileInfo(envPath).absolutePath() + QStringLiteral("/gateway.json"));
    // An unset variable or one that is not a number reads as 0, so it falls back to 3000, as does
    // a negative count.
    const int count = qEnvironmentVariableIntValue("VELKARO_BENCH_COUNT") > 0
                          ? qEnvironmentVariableIntValue("VELKARO_BENCH_COUNT")
                          : 3000;

    // Two separate connections, one for the handler and one for the direct statements, so each
    // side warms up its own and neither changes the other's session.
    PgConnection conn(settings.databaseUrl);
    PGconn* pg = PQconnectdb(databaseUrl.constData());
    if (PQstatus(pg) != CONNECTION_OK) {
        std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(pg));
        return 1;
    }
    PQclear(PQexec(pg, "SET TimeZone = 'UTC'"));

    // A fresh user with 50 folders and 200 chats.
    const QString email = QStringLiteral("handler%1@example.com").arg(QDateTime::currentMSecsSinceEpoch());
    SqlParams p;
    p.add(email);
    const QByteArray userId =
        conn.exec("INSERT INTO auth.users (email) VALUES ($1) RETURNING id", p).value(0, 0);
    // The token and the direct side's claims come from this one object, so both sides act as the
    // same user. The token is signed once and expires after an hour, which bounds how long a run
    // may take.
    const QJsonObject claimsObject{{"sub", QString::fromUtf8(userId)},
                                   {"role", "authenticated"},
                                   {"email", email},
                                   {"exp", QDateTime::currentSecsSinceEpoch() + 3600}};
    const QByteArray token = Jwt::sign(claimsObject, settings.jwtSecret);
    const QByteArray claims = QJsonDocument(claimsObject).toJson(QJsonDocument::Compact);
    const QByteArray key = settings.anonKey;

    SchemaRegistry schemas({QStringLiteral("public")});
    RestHandler handler(settings, schemas);
    // Serves both the set-up and the timed calls. An unexpected status ends the bench, so a
    // refused request cannot pass for a fast one. The reply is returned for callers that need its
    // body.
    auto must = [&](const GatewayRequest& r, int status) {
        const GatewayReply reply = handler.handle(r, conn);
        if (reply.status != status) {
            std::fprintf(stderr, "%s %s -> %d %s\n", r.method.constData(), r.rawPath.constData(),
                         reply.status, reply.body.constData());
            std::exit(1);
        }
        return reply;
    };
    // All 50 folders go in one request, at positions 0 to 49. The filtered select relies on these
    // positions and names: from 10 up there are 40 matches, of which it takes 20.
    QJsonArray folders;
    for (int i = 0; i < 50; ++i)
        folders.append(QJsonObject{{"name", QStringLiteral("folder %1").arg(i)}, {"position", i}});
    must(request("POST", "/rest/v1/chat_folders", token, key, QJsonDocument(folders).toJson()), 201);
    for (int i = 0; i < 200; ++i) {
        const QByteArray body = QJsonDocument(QJsonObject{{"p_kind", "group"}, {"p_title", "chat"}}).toJson();
        must(request("POST", "/rest/v1/rpc/create_chat", token, key, body), 200);
    }
    // The folder created at position 3. Its id is what the patch case updates and what fills the
    // filter in the head parsed at the end.
    const QByteArray folderId =
        QJsonDocument::fromJson(
            must(request("GET", "/rest/v1/chat_folders?select=id&position=eq.3", token, key), 200).body)
            .array()
            .at(0)
            .toObject()
            .value("id")
            .toString()
            .toUtf8();

    // The start shared by the reading cases and the insert: all rows gathered into one JSON text,
    // with '[]' when there are none, then their count. Whatever is appended must name its row
    // source _r, since json_agg refers to it.
    const QByteArray aggregate = "SELECT coalesce(json_agg(_r), '[]')::text, count(*), NULL::text";
    // One operation in two forms: the request for the handler, and the SQL with its parameters for
    // libpq. They are kept in step by hand, so a change to one needs the same change to the other,
    // or the ratio compares different work.
    struct Case {
        const char* name;
        GatewayRequest req;
        int status;
        bool readOnly;
        QByteArray sql;
        QList<QByteArray> params;
        int weight = 1;  // the case runs count / weight times
    };
    // Reads first: the writes add rows that the selects would sort.
    const QList<Case> cases = {
        {"select 50 rows",
         request("GET", "/rest/v1/chat_folders?select=*&order=position.asc&limit=50", token, key),
         200,
         true,
         aggregate +
             " FROM (SELECT _t1.* FROM \"public\".\"chat_folders\" AS _t1 ORDER BY _t1.\"position\" ASC"
             " LIMIT 50) AS _r",
         {}},
        {"select filtered",
         request("GET",
                 "/rest/v1/chat_folders?select=id,name,position&position=gte.10&name=like.folder*"
                 "&order=position.desc&limit=20",
                 token, key),
         200,
         true,
         aggregate +
             " FROM (SELECT _t1.\"id\" AS \"id\", _t1.\"name\" AS \"name\", _t1.\"position\" AS \"position\""
             " FROM \"public\".\"chat_folders\" AS _t1 WHERE (_t1.\"position\" >= $1) AND (_t1.\"name\" LIKE"
             " $2) ORDER BY _t1.\"position\" DESC LIMIT 20) AS _r",
         {"10", "folder%"}},
        {"rpc my_chats",
         request("POST", "/rest/v1/rpc/my_chats", token, key, "{}"),
         200,
         false,
         aggregate + " FROM (SELECT _t1.* FROM \"public\".\"my_chats\"() AS _t1) AS _r",
         {},
         10},
        {"patch one row",
         request("PATCH", "/rest/v1/chat_folders?id=eq." + folderId, token, key, R"({"name":"renamed"})",
                 "return=minimal"),
         204,
         false,
         "UPDATE \"public\".\"chat_folders\" AS _t1 SET \"name\" = _j.\"name\" FROM (SELECT * FROM"
         " json_populate_record(NULL::\"public\".\"chat_folders\", $2::json)) AS _j WHERE (_t1.\"id\" = $1)",
         {folderId, R"({"name":"renamed"})"}},
        {"insert, representation",
         request("POST", "/rest/v1/chat_folders", token, key, R"({"name":"more","position":1000})",
                 "return=representation"),
         201,
         false,
         "WITH _w AS (INSERT INTO \"public\".\"chat_folders\" AS _t1 (\"name\", \"position\") SELECT "
         "\"name\","
         " \"position\" FROM json_populate_recordset(NULL::\"public\".\"chat_folders\", $1::json) RETURNING"
         " _t1.*) " +
             aggregate + " FROM (SELECT _t1.* FROM _w AS _t1) AS _r",
         {R"([{"name":"more","position":1000}])"}},
    };

    std::printf("%-24s %-8s %10s %10s %10s %10s\n", "case", "path", "mean us", "median us", "p99 us",
                "cpu us");
    // VELKARO_BENCH_CASE picks the cases whose name holds it (for profiling one path).
    const QByteArray only = qgetenv("VELKARO_BENCH_CASE");
    for (const Case& c : cases) {
        // With the variable unset the filter is empty, and every name contains the empty string,
        // so all cases run. "select" keeps the first two.
        if (!QByteArray(c.name).contains(only)) continue;
        // At the default count a weight of 10 gives 300 calls per side instead of 3000. The max
        // keeps at least one sample when the count is smaller than the weight, which figures needs
        // for its divisions.
        const auto [viaHandler, viaLibpq] = measure(
            std::max(1, count / c.weight), [&] { must(c.req, c.status); },
            [&] { direct(pg, claims, c.req.method, c.req.rawPath, c.readOnly, c.sql, c.params); });
        std::printf("%-24s %-8s %10.1f %10.1f %10.1f %10.1f\n", c.name, "handler", viaHandler.meanUs,
                    viaHandler.medianUs, viaHandler.p99Us, viaHandler.cpuUs);
        std::printf("%-24s %-8s %10.1f %10.1f %10.1f %10.1f\n", c.name, "libpq", viaLibpq.meanUs,
                    viaLibpq.medianUs, viaLibpq.p99Us, viaLibpq.cpuUs);
        // Handler over libpq, column by column: 1.50x means the handler's path takes half as long
        // again as the bare statements.
        std::printf("%-24s %-8s %9.2fx %9.2fx %9.2fx %9.2fx\n", c.name, "ratio",
                    viaHandler.meanUs / viaLibpq.meanUs, viaHandler.medianUs / viaLibpq.medianUs,
                    viaHandler.p99Us / viaLibpq.p99Us, viaHandler.cpuUs / viaLibpq.cpuUs);
        // Shows each case as soon as it is done, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    // Reading a request's head, which happens before the handler is called.
    const QByteArray head =
        "GET /rest/v1/messages?select=id,body,sender_id,created_at&chat_id=eq." + folderId +
        "&order=created_at.desc&limit=50 HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key +
        "\r\nAuthorization: Bearer " + token + "\r\nAccept: application/json\r\nPrefer: count=exact";
    // Obeys the same name filter as the cases above, so VELKARO_BENCH_CASE=parse runs this part
    // alone.
    if (QByteArray("parse head").contains(only)) {
        // Ten times the request count, 30,000 by default, because a single parse is too short to
        // measure by itself. Only the processor time of the whole loop is taken and divided, hence
        // the empty wall time columns in the printout.
        const int heads = count * 10;
        const double c0 = threadCpuUs();
        for (int i = 0; i < heads; ++i)
            if (!GatewayRequest::fromHead(head, "127.0.0.1")) return 1;
        const double viaHead = (threadCpuUs() - c0) / heads;
        // Baseline: only the target through the URL parser, as every head once was.
        const QByteArray target = "http://localhost" + head.split(' ').at(1);
        const double c1 = threadCpuUs();
        for (int i = 0; i < heads; ++i) {
            const QUrl url = QUrl::fromEncoded(target);
            // Asking for the encoded path and query makes the baseline produce both parts of the
            // target, not only a parsed URL object. The checks also use the results, and they hold
            // for this target because it has a path and a query.
            if (url.path(QUrl::FullyEncoded).isEmpty() || url.query(QUrl::FullyEncoded).isEmpty()) return 1;
        }
        const double viaUrl = (threadCpuUs() - c1) / heads;
        std::printf("%-24s %-8s %10s %10s %10s %10.2f\n", "parse head", "fromHead", "", "", "", viaHead);
        std::printf("%-24s %-8s %10s %10s %10s %10.2f\n", "parse head", "QUrl", "", "", "", viaUrl);
    }
    PQfinish(pg);
    return 0;
}
