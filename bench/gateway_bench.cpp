// Requests per second, median and 99th percentile latency through the gateway at 1, 8, 32 and 128
// clients, next to the same statements sent straight to PostgreSQL with libpq (the same role switch and
// claims in the same one-round-trip transaction, prepared once per connection) over warm connections
// reused for every call, in the same run:
//   a 50-row select, and my_chats for a user in 200 chats.
// Needs a running local backend: VELKARO_BACKEND_ENV=<state>/env.json build/bench/bench_gateway_bench
// (VELKARO_BENCH_ROUNDS sets the rounds per level, 3 by default).

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/prepared_statements.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the benchmark takes from the backend's env.json: the gateway's address and key for one
// side, the libpq connection string for the other.
struct Env {
    QUrl url;
    QByteArray anonKey, databaseUrl;
};

// A blocking HTTP/1.1 connection with keep-alive: small and predictable, so that the figures are the
// gateway's and not a client library's.
class HttpConnection {
public:
    // Expects a numeric IPv4 host and an explicit port in the URL, since inet_pton looks up no
    // names. A refused connection ends the whole process, because figures with a client missing
    // would mean nothing.
    explicit HttpConnection(const QUrl& base) : host_(base.host().toUtf8()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(base.port()));
        ::inet_pton(AF_INET, host_.constData(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
        // acknowledged, and that wait would show up as gateway latency.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~HttpConnection() { ::close(fd_); }

    // Returns the status; the body goes to `body`. The buffers keep their room from call to call, so
    // that a call costs the client its two system calls and little else.
    int send(const QByteArray& method, const QByteArray& target, const QList<QByteArray>& headers,
             const QByteArray& payload, QByteArray* body = nullptr) {
        out_.clear();
        out_.append(method.constData(), size_t(method.size())).append(" ");
        out_.append(target.constData(), size_t(target.size())).append(" HTTP/1.1\r\nHost: ");
        out_.append(host_.constData(), size_t(host_.size())).append("\r\n");
        for (const QByteArray& h : headers) out_.append(h.constData(), size_t(h.size())).append("\r\n");
        // Sent for an empty payload too, as "Content-Length: 0", so the server knows where the
        // request ends on a connection that stays open.
        out_.append("Content-Length: ").append(std::to_string(payload.size())).append("\r\n\r\n");
        out_.append(payload.constData(), size_t(payload.size()));
        // A write may take only part of the request, so it goes on from where the last one
        // stopped. After a -1 the connection is in an unknown state and can't be used for another
        // call.
        for (size_t sent = 0; sent < out_.size();) {
            const ssize_t n = ::write(fd_, out_.data() + sent, out_.size() - sent);
            if (n <= 0) return -1;
            sent += size_t(n);
        }
        // `have` counts the bytes of this response alone. It can start at zero because one request
        // is outstanding at a time and the previous response was read to its end.
        size_t have = 0, headEnd = std::string::npos, length = 0;
        while (true) {
            if (headEnd == std::string::npos) {
                // The view stops at `have`, as bytes of an earlier response may still lie beyond
                // it. The search starts over after each read, since the blank line can arrive
                // split between two.
                headEnd = std::string_view(in_.data(), have).find("\r\n\r\n");
                if (headEnd != std::string::npos)
                    length = contentLength(std::string_view(in_.data(), headEnd));
            }
            // The 4 is the blank line's own length: a head of 120 bytes with a body of 50 is
            // complete at 174.
            if (headEnd != std::string::npos && have >= headEnd + 4 + length) break;
            // Keeps at least 16 KiB free for the next read. The first call makes 64 KiB; with
            // 50000 of those bytes filled only 15536 are left, so the buffer doubles to 128 KiB.
            if (in_.size() - have < 16384) in_.resize(std::max<size_t>(in_.size() * 2, 65536));
            const ssize_t n = ::read(fd_, in_.data() + have, in_.size() - have);
            if (n <= 0) return -1;
            have += size_t(n);
        }
        // Makes a copy, so the caller's body survives the next call's overwriting of the buffer.
        if (body) *body = QByteArray(in_.data() + headEnd + 4, qsizetype(length));
        if (have < 12) return -1;
        // The digits follow the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200" gives 2 * 100 +
        // 0 * 10 + 0.
        return (in_[9] - '0') * 100 + (in_[10] - '0') * 10 + (in_[11] - '0');
    }

private:
    // The Content-Length header's value in a response head, 0 without one.
    static size_t contentLength(std::string_view head) {
        // Starting the name with the line break ties the match to the start of a line, so a longer
        // header that merely ends in the same words is not taken for it. The comparison ignores
        // case, as header names do.
        static constexpr std::string_view name = "\r\ncontent-length:";
        for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
            if (head.size() - at < name.size() ||
                ::strncasecmp(head.data() + at, name.data(), name.size()) != 0)
                continue;
            size_t value = 0;
            // Skips the blank after the colon and gathers digits up to the line's end. The head
            // was cut before its final line break, so the last header ends at head.size() instead.
            for (size_t i = at + name.size(); i < head.size() && head[i] != '\r'; ++i)
                if (head[i] >= '0' && head[i] <= '9') value = value * 10 + size_t(head[i] - '0');
            return value;
        }
        // The response then counts as having no body. Chunked bodies are not decoded, so the
        // answers measured here need a Content-Length.
        return 0;
    }

    QByteArray host_;
    int fd_ = -1;
    // The size of `in_` is the room available, not the amount of valid data; send() keeps that
    // count itself.
    std::string out_, in_;
};

// The results of one measure() run, or the medians of several. The rate is for all clients
// together, the latencies are for single calls.
struct Figures {
    double perSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
};

// Runs `perClient` calls on each of `clients` threads; `call` gets the thread index.
template <typename Make, typename Call>
Figures measure(int clients, int perClient, Make make, Call call) {
    // Each thread fills its own list, so timing needs no lock. The outer vector has its full size
    // before any thread starts and doesn't move afterwards.
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Made inside the thread, so each client has a connection of its own, opened before
            // the clock starts.
            auto state = make();
            lat[size_t(c)].reserve(size_t(perClient));
            for (int w = 0; w < 20; ++w) call(*state);  // warm: plans cached, buffers read
            // Counted only after warming up, so that the timed part begins with all clients ready.
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = Clock::now();
                call(*state);
                lat[size_t(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    while (ready < clients) std::this_thread::yield();
    // Taken before the threads are released, so no timed call can begin ahead of the clock.
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    // Runs until the slowest client has finished, so one straggler lowers the rate even if the
    // others ended early.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Positions in the sorted list: of 4000 calls, the median is at index 2000 and the 99th
    // percentile at 3960. With an even count the median is the upper of the two middle values.
    return {double(all.size()) / seconds, all[all.size() / 2],
            all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// The libpq side's counterpart of HttpConnection: one session per client thread, closed with the
// object.
struct Pg {
    explicit Pg(const QByteArray& conninfo) : conn(PQconnectdb(conninfo.constData())) {
        if (PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
            std::exit(1);
        }
        // Fixes how the session writes timestamps with time zone, which would otherwise follow the
        // server's or the role's default.
        PQclear(PQexec(conn, "SET TimeZone = 'UTC'"));
    }
    ~Pg() { PQfinish(conn); }
    // Prepared once per connection, as the gateway keeps its statements.
    QByteArray prepared(const QByteArray& sql, int params) {
        return bench::preparedOn(conn, names, sql, params);
    }
    PGconn* conn;
    // Kept beside the connection it belongs to, since a prepared statement exists only in the
    // session that prepared it.
    QHash<QByteArray, QByteArray> names;
};

// What the gateway sends for one read (role switch and claims, read-only, then the statement), in one
// round trip as one transaction with the statements prepared, as the gateway does, so that the
// difference is the gateway's own cost.
void direct(Pg& pg, const QByteArray& claims, const QByteArray& statement) {
    // In the order of $1 to $7, with the role used twice. The user's id travels only inside the
    // claims JSON; the separate sub and email settings are left empty.
    const char* values[7] = {"authenticated", claims.constData(), "", "", "GET", "/", "{}"};
    // The last argument of each set_config makes the setting local to the transaction, so the role
    // and the read-only mode are gone when the next call begins. Both statements are prepared
    // before pipeline mode, in which libpq refuses synchronous calls such as PQprepare.
    const QByteArray setClaims = pg.prepared(
        "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
        " set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true),"
        " set_config('request.jwt.claim.email', $4, true), set_config('request.method', $5, true),"
        " set_config('request.path', $6, true), set_config('request.headers', $7, true),"
        " set_config('transaction_read_only', 'on', true)",
        7);
    const QByteArray read = pg.prepared(statement, 0);
    PQenterPipelineMode(pg.conn);
    PQsendQueryPrepared(pg.conn, setClaims.constData(), 7, values, nullptr, nullptr, 0);
    PQsendQueryPrepared(pg.conn, read.constData(), 0, nullptr, nullptr, nullptr, 0);
    // Marks the end of the implicit transaction that holds both statements, and flushes them to
    // the server.
    PQpipelineSync(pg.conn);
    while (true) {
        PGresult* r = PQgetResult(pg.conn);
        // In pipeline mode a null only separates one statement's results from the next; the end is
        // the sync result below.
        if (!r) continue;
        const auto status = PQresultStatus(r);
        PQclear(r);
        if (status == PGRES_PIPELINE_SYNC) break;
        // If the first statement fails, the process ends here rather than timing a transaction
        // that did no work.
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "statement failed: %s\n", PQerrorMessage(pg.conn));
            std::exit(1);
        }
    }
    // Possible only once the results are read up to the sync, which the loop ensures. The
    // connection is then ready for the next call.
    PQexitPipelineMode(pg.conn);
}

// The answer as a one-element array, so that scalar answers parse too.
QJsonValue post(HttpConnection& h, const QList<QByteArray>& headers, const QByteArray& target,
                const QJsonDocument& body) {
    QByteArray out;
    const int status = h.send("POST", target, headers, body.toJson(QJsonDocument::Compact), &out);
    // Accepts any 2xx, since creating rows may answer 201 and not 200. Anything else stops the
    // run, as later steps depend on the data.
    if (status / 100 != 2) {
        std::fprintf(stderr, "%s -> %d %s\n", target.constData(), status, out.constData());
        std::exit(1);
    }
    // An empty body reads as [null] and so gives a null value, while a bare string "abc" becomes
    // ["abc"] and gives that string.
    return QJsonDocument::fromJson("[" + (out.isEmpty() ? QByteArray("null") : out) + "]").array().at(0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
    // Exits with 2 when the environment is missing, and with 1 when a connection or a call fails.
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "set VELKARO_BACKEND_ENV to the env.json of a running local backend\n");
        return 2;
    }
    const QJsonObject e = QJsonDocument::fromJson(f.readAll()).object();
    const Env env{QUrl(e.value("SUPABASE_URL").toString()), e.value("SUPABASE_ANON_KEY").toString().toUtf8(),
                  e.value("DATABASE_URL").toString().toUtf8()};

    // A fresh user with 50 folders and 200 chats, each with a message.
    HttpConnection setup(env.url);
    // Before sign-up there is no user token, so the anonymous key fills both headers.
    const QList<QByteArray> keyOnly = {"apikey: " + env.anonKey, "Authorization: Bearer " + env.anonKey,
                                       "Content-Type: application/json"};
    // The time in milliseconds gives each run a new address, so sign-up doesn't meet the user of
    // an earlier run.
    const QString email = QStringLiteral("bench%1@example.com").arg(QDateTime::currentMSecsSinceEpoch());
    const QJsonObject session =
        post(setup, keyOnly, "/auth/v1/signup",
             QJsonDocument(QJsonObject{{"email", email}, {"password", "bench-password-1"}}))
            .toObject();
    const QByteArray token = session.value("access_token").toString().toUtf8();
    const QByteArray userId = session.value("user").toObject().value("id").toString().toUtf8();
    const QList<QByteArray> auth = {"apikey: " + env.anonKey, "Authorization: Bearer " + token,
                                    "Content-Type: application/json"};
    QJsonArray folders;
    // As many rows as the first case's limit asks for, sent as one array in a single insert.
    for (int i = 0; i < 50; ++i)
        folders.append(QJsonObject{{"name", QStringLiteral("folder %1").arg(i)}, {"position", i}});
    post(setup, auth, "/rest/v1/chat_folders", QJsonDocument(folders));
    QJsonArray messages;
    for (int i = 0; i < 200; ++i) {
        // The call answers with the new chat's id as a bare JSON string, which the messages below
        // need. Chats are made one at a time, but their messages go in together.
        const QJsonValue chat = post(
            setup, auth, "/rest/v1/rpc/create_chat",
            QJsonDocument(QJsonObject{{"p_kind", "group"}, {"p_title", QStringLiteral("chat %1").arg(i)}}));
        messages.append(QJsonObject{{"chat_id", chat.toString()},
                                    {"sender_id", QString::fromUtf8(userId)},
                                    {"body", QStringLiteral("hola %1").arg(i)}});
    }
    post(setup, auth, "/rest/v1/messages", QJsonDocument(messages));
    // Names the same user as the token does, so that both sides read under the same identity.
    const QByteArray claims =
        QJsonDocument(QJsonObject{{"sub", QString::fromUtf8(userId)}, {"role", "authenticated"}})
            .toJson(QJsonDocument::Compact);

    // `target` and `sql` describe the same read for the two sides. A change to one needs the
    // matching change to the other, or the ratio compares different work.
    struct Case {
        const char* name;
        QByteArray method, target, body, sql;
        int total;  // calls per level, spread over its clients
    };
    const QList<Case> cases = {
        {"select 50 rows",
         "GET",
         "/rest/v1/chat_folders?select=*&order=position.asc&limit=50",
         {},
         "SELECT coalesce(json_agg(_r), '[]')::text, count(*), NULL::text FROM (SELECT _t1.* "
         "FROM"
         " \"public\".\"chat_folders\" AS _t1 ORDER BY _t1.\"position\" ASC LIMIT 50) AS _r",
         4000},
        {"my_chats, 200 chats", "POST", "/rest/v1/rpc/my_chats", "{}",
         "SELECT coalesce(json_agg(_r), '[]')::text, count(*), NULL::text FROM (SELECT _t1.* "
         "FROM"
         " \"public\".\"my_chats\"() AS _t1) AS _r",
         800},
    };

    // The two sides take turns, several rounds each, and each figure is the median of its rounds: the
    // machine's other load then falls on both alike.
    const int asked = qEnvironmentVariableIntValue("VELKARO_BENCH_ROUNDS");
    // An unset, non-numeric, zero or negative setting falls back to 3.
    const int rounds = asked > 0 ? asked : 3;
    std::printf("%d rounds per level, figures are the rounds' medians\n", rounds);
    std::printf("%-22s %-8s %7s %10s %11s %9s\n", "case", "path", "clients", "req/s", "median ms", "p99 ms");
    auto medianOf = [](std::vector<Figures> runs) {
        // Each figure is sorted separately, so the three in one printed row may come from
        // different rounds.
        auto pick = [&runs](double Figures::*field) {
            std::vector<double> v;
            for (const Figures& f : runs) v.push_back(f.*field);
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        return Figures{pick(&Figures::perSecond), pick(&Figures::medianMs), pick(&Figures::p99Ms)};
    };
    for (const Case& c : cases) {
        // At the last level the libpq side holds 128 database sessions at once, so the server's
        // connection limit has to allow them.
        for (int clients : {1, 8, 32, 128}) {
            // At least 20 calls each, so small shares still give a usable sample: 800 calls over
            // 128 clients would be 6 each, and become 20, or 2560 in total.
            const int perClient = std::max(20, c.total / clients);
            std::vector<Figures> gatewayRuns, libpqRuns;
            for (int round = 0; round < rounds; ++round) {
                gatewayRuns.push_back(measure(
                    clients, perClient, [&] { return std::make_unique<HttpConnection>(env.url); },
                    [&](HttpConnection& h) {
                        // A lost connection returns -1 and so ends the run as well; a failed call
                        // is not counted as a fast one.
                        if (h.send(c.method, c.target, auth, c.body) != 200) {
                            std::fprintf(stderr, "%s failed\n", c.name);
                            std::exit(1);
                        }
                    }));
                libpqRuns.push_back(measure(
                    clients, perClient, [&] { return std::make_unique<Pg>(env.databaseUrl); },
                    [&](Pg& pg) { direct(pg, claims, c.sql); }));
            }
            const Figures viaGateway = medianOf(gatewayRuns);
            const Figures viaLibpq = medianOf(libpqRuns);
            std::printf("%-22s %-8s %7d %10.0f %11.2f %9.2f\n", c.name, "gateway", clients,
                        viaGateway.perSecond, viaGateway.medianMs, viaGateway.p99Ms);
            std::printf("%-22s %-8s %7d %10.0f %11.2f %9.2f\n", c.name, "libpq", clients, viaLibpq.perSecond,
                        viaLibpq.medianMs, viaLibpq.p99Ms);
            // Each ratio is turned so that above 1 means the gateway is slower: 1000 requests per
            // second through libpq against 800 through the gateway prints 1.25x, and so does 5 ms
            // against 4 ms.
            std::printf("%-22s %-8s %7d %9.2fx %10.2fx %8.2fx\n", c.name, "ratio", clients,
                        viaLibpq.perSecond / viaGateway.perSecond, viaGateway.medianMs / viaLibpq.medianMs,
                        viaGateway.p99Ms / viaLibpq.p99Ms);
            // Shows each level as soon as it is measured, even when the output goes to a file or a
            // pipe.
            std::fflush(stdout);
        }
    }
    return 0;
}
