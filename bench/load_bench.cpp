// The gateway under sustained mixed load: 200 clients, each on its own keep-alive connection, mixing
// 50-row reads, my_chats, message inserts, reaction upserts and mark_read for --seconds (60 by default),
// while 50 subscribers must each receive every one of 1,000 inserted messages exactly once and in
// order. Then the same mix straight through libpq (warm, reused connections, as many as clients), in
// the same run. Needs a running local backend:
//   VELKARO_BACKEND_ENV=<state>/env.json build/bench/bench_load_bench [--seconds N]
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/backend/realtime/realtime_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// One blocking keep-alive HTTP connection.
class Http {
public:
    // Blocks for up to 5 seconds. A failed connection is not reported here: the socket stays
    // unconnected and send() then returns 0.
    explicit Http(const QUrl& base) {
        socket_.connectToHost(base.host(), quint16(base.port()));
        socket_.waitForConnected(5000);
        // Turns off Nagle's algorithm, so a small request leaves at once instead of adding a wait
        // to the measured latency.
        socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    // Sends one request and blocks until its whole response is in. The result is the HTTP status,
    // or 0 if the socket is not connected or a read brings nothing for 30 seconds. Each line in
    // `headers` must end with CRLF, because Content-Length is appended directly after them.
    int send(const QByteArray& method, const QByteArray& target, const QByteArray& headers,
             const QByteArray& body = {}) {
        if (socket_.state() != QAbstractSocket::ConnectedState) return 0;
        socket_.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray got;
        qsizetype headEnd = -1, length = 0;
        while (true) {
            // The head is parsed once, when its closing blank line first shows up in the buffer;
            // until then `headEnd` stays -1 and the loop keeps reading.
            if (headEnd < 0 && (headEnd = got.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray head = got.left(headEnd).toLower();
                // The head was lowercased, so the match works for any spelling of the header name.
                // The name with its colon is 15 characters, so "content-length: 42" leaves " 42",
                // trimmed to 42. Without the header the length is 0 and the response ends at the
                // blank line.
                const qsizetype at = head.indexOf("content-length:");
                length =
                    at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
            // The 4 is the blank line itself: with the head ending at byte 120 and a length of 42,
            // the response is whole at 166 bytes. Reading exactly that far is what lets the
            // connection serve the next request.
            if (headEnd >= 0 && got.size() >= headEnd + 4 + length) break;
            if (!socket_.waitForReadyRead(30000)) return 0;
            got += socket_.readAll();
        }
        last_ = got.mid(headEnd + 4, length);
        // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 201 Created" gives
        // 201.
        return got.mid(9, 3).toInt();
    }
    const QByteArray& body() const { return last_; }

private:
    QTcpSocket socket_;
    QByteArray last_;
};

// Shared by the client threads of one side. The counters are atomic because they change on each
// call; latencies come in once per thread, at its end, so the lock does not slow the calls being
// measured.
struct Tally {
    std::atomic<long> done{0}, failed{0};
    QMutex mutex;
    std::vector<double> latencies;
    void add(const std::vector<double>& mine) {
        QMutexLocker lock(&mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
    }
    // Sorts in place without taking the lock, so it may run only after the client threads are
    // joined. With 1,000 values, 0.5 picks index 500; 1.0 would give 1000 and is held to 999.
    double percentile(double q) {
        if (latencies.empty()) return 0;
        std::sort(latencies.begin(), latencies.end());
        return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))];
    }
};

struct Member {
    schema_test::User user;
    QByteArray token;
};

// Takes ownership of the result: the status is read first, because PQclear frees it. Rows cannot
// be read afterwards, so this suits calls where only success matters.
bool ok(PGresult* r) {
    const auto s = PQresultStatus(r);
    PQclear(r);
    return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}

// One call as the gateway makes it: a transaction with the caller's role and claims, then the statement.
bool asCaller(PGconn* c, const QByteArray& claims, const char* sql, const std::vector<QByteArray>& params) {
    const char* become[] = {"authenticated", claims.constData()};
    if (!ok(PQexec(c, "begin"))) return false;
    // The last argument of set_config makes both settings local to the transaction. They end with
    // the commit or rollback, so the reused connection does not carry a role or claims into the
    // next call.
    bool good =
        ok(PQexecParams(c, "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)",
                        2, nullptr, become, nullptr, nullptr, 0));
    // These pointers borrow from `params`, which outlives the call. Passing no types, lengths or
    // formats makes libpq send them as null-terminated text and leaves the types to the server.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.constData());
    good = good && ok(PQexecParams(c, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    // After a failed statement PostgreSQL refuses further work until the transaction ends, so the
    // rollback is what makes the connection usable again. It comes before `&& good` so that it
    // runs in both cases, and a rollback that succeeds still reports the call as failed.
    return ok(PQexec(c, good ? "commit" : "rollback")) && good;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 60;
    // Stops one short of the last argument, so a trailing --seconds without a value keeps the 60.
    // Text that is not a number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    const auto env = realtime_test::BackendEnv::load();
    if (!env) {
        std::fprintf(stderr, "VELKARO_BACKEND_ENV must name the env.json of a running local backend\n");
        return 2;
    }
    // Clients share the members: client c acts as member c % 20, so ten connections use each
    // account and upsert the same reaction row.
    constexpr int kClients = 200, kSubscribers = 50, kMessages = 1000, kMembers = 20;
    schema_test::Db db(env->databaseUrl);
    auto service = schema_test::Caller::service();
    const std::string chat =
        db.run(service, "insert into public.chats (kind, title) values ('group', 'Carga') returning id").at();
    std::vector<Member> members;
    for (int i = 0; i < kMembers; ++i) {
        Member m{schema_test::signUp(db, "Carga"), {}};
        m.token = env->token(m.user.id, 7200).toUtf8();
        db.run(service, "insert into public.chat_members (chat_id, user_id) values ($1, $2)",
               {chat, m.user.id});
        members.push_back(m);
    }
    // The one message that the reactions of the mix point to. A member's first reaction inserts a
    // row and later ones take the conflict path and update it.
    const std::string seed = db.run(service,
                                    "insert into public.messages (chat_id, sender_id, body) values ($1, $2, "
                                    "'semilla') returning id",
                                    {chat, members[0].user.id})
                                 .at();
    const QUrl base(env->url);
    const QByteArray key = env->anonKey.toUtf8();
    const QByteArray chatId = QByteArray::fromStdString(chat);
    const QByteArray seedId = QByteArray::fromStdString(seed);

    // Subscribers: their own listen chat, read on eight threads.
    const std::string listened =
        db.run(service, "insert into public.chats (kind, title) values ('group', 'Escucha') returning id")
            .at();
    // The mix writes to the other chat, so the subscribers' filter on this one lets through only
    // the numbered messages.
    std::vector<Member> listeners;
    for (int i = 0; i < kSubscribers; ++i) {
        Member m{schema_test::signUp(db, "Oyente"), {}};
        m.token = env->token(m.user.id, 7200).toUtf8();
        db.run(service, "insert into public.chat_members (chat_id, user_id) values ($1, $2)",
               {listened, m.user.id});
        listeners.push_back(m);
    }
    // The socket is created and used on a reader thread. The main thread looks only at `joined`,
    // which is atomic, and at `got`, under the mutex.
    struct Sub {
        QWebSocket* socket = nullptr;
        std::atomic_bool joined{false};
        QMutex mutex;
        std::vector<int> got;
    };
    // Held by pointer because an atomic and a mutex cannot be moved, and because the socket
    // callbacks keep the raw address while this vector grows.
    std::vector<std::unique_ptr<Sub>> subs;
    std::vector<std::unique_ptr<QThread>> readers;
    std::vector<QObject*> contexts;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<QThread>());
        contexts.push_back(new QObject());
        // An object living on the reader thread, so that functors invoked through it run there, in
        // that thread's event loop.
        contexts.back()->moveToThread(readers.back().get());
        readers.back()->start();
    }
    QUrl ws(env->url);
    ws.setScheme("ws");
    ws.setPath("/realtime/v1/websocket");
    ws.setQuery("apikey=" + env->anonKey + "&vsn=1.0.0");
    for (int i = 0; i < kSubscribers; ++i) {
        auto s = std::make_unique<Sub>();
        Sub* raw = s.get();
        const QString topic = QStringLiteral("realtime:load:%1").arg(i);
        const QJsonObject join{
            {"topic", topic},
            {"event", "phx_join"},
            {"ref", "1"},
            {"join_ref", "1"},
            {"payload",
             QJsonObject{
                 {"access_token", QString::fromUtf8(listeners[size_t(i)].token)},
                 {"config", realtime_test::changesConfig({realtime_test::listener(
                                "INSERT", "messages", QString::fromStdString("chat_id=eq." + listened))})}}}};
        // The socket must be created on the thread that will serve its events. The blocking call
        // waits for that and would deadlock if the context lived on this thread. Fifty subscribers
        // over eight threads put seven on the first two and six on the others.
        QMetaObject::invokeMethod(
            contexts[size_t(i % 8)],
            [raw, ws, join]() {
                raw->socket = new QWebSocket();
                // The join can only be sent once the connection is up, so it waits for this
                // signal.
                QObject::connect(raw->socket, &QWebSocket::connected, [raw, join]() {
                    raw->socket->sendTextMessage(
                        QString::fromUtf8(QJsonDocument(join).toJson(QJsonDocument::Compact)));
                });
                QObject::connect(raw->socket, &QWebSocket::textMessageReceived, [raw](const QString& text) {
                    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
                    if (o["event"].toString() == "phx_reply" && o["ref"].toString() == "1")
                        raw->joined = true;
                    if (o["event"].toString() != "postgres_changes") return;
                    const QString body =
                        o["payload"].toObject()["data"].toObject()["record"].toObject()["body"].toString();
                    QMutexLocker lock(&raw->mutex);
                    // Drops the leading letter, so "m17" is stored as 17. Numbers are kept in
                    // order of arrival, which the final check relies on.
                    raw->got.push_back(body.mid(1).toInt());
                });
                raw->socket->open(ws);
            },
            Qt::BlockingQueuedConnection);
        subs.push_back(std::move(s));
    }
    const auto joinDeadline = Clock::now() + std::chrono::seconds(30);
    // No message may be written before the joins are answered, or a late subscriber would miss the
    // first ones and fail the count.
    while (!std::all_of(subs.begin(), subs.end(), [](const auto& s) { return s->joined.load(); })) {
        if (Clock::now() > joinDeadline) {
            std::fprintf(stderr, "the subscribers did not join\n");
            return 1;
        }
        QThread::msleep(10);
    }

    // One client of the mix, through the gateway or straight to the database, until `stop`.
    auto client = [&](bool gateway, int c, std::atomic_bool& stop, Tally& tally) {
        const Member& m = members[size_t(c % kMembers)];
        const QByteArray claims =
            QJsonDocument(QJsonObject{{"sub", QString::fromStdString(m.user.id)}, {"role", "authenticated"}})
                .toJson(QJsonDocument::Compact);
        const QByteArray headers = "apikey: " + key + "\r\nAuthorization: Bearer " + m.token +
                                   "\r\nContent-Type: application/json\r\n";
        const QByteArray uid = QByteArray::fromStdString(m.user.id);
        // The connection is opened on the client's own thread, where a QTcpSocket has to be used,
        // and before the first timer starts, so connecting is not part of the latencies.
        std::unique_ptr<Http> http;
        PGconn* pg = nullptr;
        if (gateway)
            http = std::make_unique<Http>(base);
        else
            pg = PQconnectdb(env->databaseUrl.c_str());
        std::vector<double> mine;
        // The five operations take turns in equal shares. `stop` is read between calls, so a call
        // under way finishes and is counted.
        for (long i = 0; !stop; ++i) {
            const auto t0 = Clock::now();
            bool good = false;
            switch (i % 5) {
                case 0:
                    good = gateway ? http->send("GET",
                                                "/rest/v1/messages?select=*&chat_id=eq." + chatId +
                                                    "&order=created_at.desc&limit=50",
                                                headers) == 200
                                   : asCaller(pg, claims,
                                              "select coalesce(json_agg(m), '[]') from (select * from "
                                              "public.messages where chat_id = $1 order by created_at desc "
                                              "limit 50) m",
                                              {chatId});
                    break;
                case 1:
                    good = gateway
                               ? http->send("POST", "/rest/v1/rpc/my_chats", headers, "{}") == 200
                               : asCaller(pg, claims,
                                          "select coalesce(json_agg(c), '[]') from public.my_chats() c", {});
                    break;
                case 2: {
                    const QByteArray body = "b" + QByteArray::number(i);
                    good = gateway ? http->send("POST", "/rest/v1/messages",
                                                headers + "Prefer: return=minimal\r\n",
                                                R"({"chat_id":")" + chatId + R"(","sender_id":")" + uid +
                                                    R"(","body":")" + body + R"("})") == 201
                                   : asCaller(pg, claims,
                                              "insert into public.messages (chat_id, sender_id, body) values "
                                              "($1, $2, $3)",
                                              {chatId, uid, body});
                    break;
                }
                case 3:
                    // Dividing by 100 accepts any 2xx status: 201 and 204 both give 2, while the 0
                    // of a lost connection does not.
                    good = gateway ? http->send(
                                         "POST", "/rest/v1/reactions?on_conflict=message_id,user_id",
                                         headers + "Prefer: resolution=merge-duplicates,return=minimal\r\n",
                                         R"({"message_id":")" + seedId + R"(","user_id":")" + uid +
                                             R"(","chat_id":")" + chatId + R"(","emoji":"👍"})") /
                                             100 ==
                                         2
                                   : asCaller(pg, claims,
                                              "insert into public.reactions (message_id, user_id, chat_id, "
                                              "emoji) values ($1, $2, $3, '👍') on conflict (message_id, "
                                              "user_id) do update set emoji = excluded.emoji",
                                              {seedId, uid, chatId});
                    break;
                default:
                    good = gateway ? http->send("POST", "/rest/v1/rpc/mark_read", headers,
                                                R"({"p_chat":")" + chatId + R"("})") /
                                             100 ==
                                         2
                                   : asCaller(pg, claims, "select public.mark_read($1)", {chatId});
                    break;
            }
            // Failed calls are timed too. The values stay in a local vector until the loop ends.
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ++tally.done;
            if (!good) ++tally.failed;
        }
        if (pg) PQfinish(pg);
        tally.add(mine);
    };

    // Runs the mix on `clients` threads for `seconds`; `during` runs on this thread meanwhile.
    auto side = [&](bool gateway, int clients, const std::function<void()>& during) {
        auto tally = std::make_unique<Tally>();
        std::atomic_bool stop{false};
        std::vector<std::thread> threads;
        // The index is copied because the loop changes it; the rest is captured by reference,
        // which holds because the threads are joined before this function returns.
        for (int c = 0; c < clients; ++c) threads.emplace_back([&, c] { client(gateway, c, stop, *tally); });
        const auto t0 = Clock::now();
        // If this work takes longer than `seconds`, the side runs on until it is done. The rate
        // stays right, as it divides by the time measured after the joins.
        during();
        while (Clock::now() - t0 < std::chrono::seconds(seconds)) QThread::msleep(50);
        stop = true;
        for (auto& t : threads) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%-8s %8d %10.0f %10.2f %10.2f %10ld %10ld\n", gateway ? "gateway" : "libpq", clients,
                    double(tally->done) / elapsed, tally->percentile(0.5), tally->percentile(0.99),
                    tally->done.load(), tally->failed.load());
        std::fflush(stdout);
        return tally->failed.load();
    };

    // The 1,000 listened messages, one writer, one at a time, while the gateway's clients run.
    auto writeMessages = [&]() {
        // A single connection without an explicit transaction commits each insert before the next
        // is sent, which fixes the order that the subscribers are checked against.
        PGconn* w = PQconnectdb(env->databaseUrl.c_str());
        ok(PQexec(w, "set role service_role"));
        const std::string sender = listeners[0].user.id;
        for (int i = 0; i < kMessages; ++i) {
            const QByteArray body = "m" + QByteArray::number(i);
            const char* values[] = {listened.c_str(), sender.c_str(), body.constData()};
            // A failed insert is printed and skipped. Its number is then missing for the
            // subscribers, so the run ends with a non-zero exit code.
            if (!ok(PQexecParams(w,
                                 "insert into public.messages (chat_id, sender_id, body) values ($1, $2, $3)",
                                 3, nullptr, values, nullptr, nullptr, 0)))
                std::fprintf(stderr, "insert failed: %s\n", PQerrorMessage(w));
        }
        PQfinish(w);
    };

    std::printf("%d s per side, %d clients\n", seconds, kClients);
    std::printf("%-8s %8s %10s %10s %10s %10s %10s\n", "path", "clients", "req/s", "median ms", "p99 ms",
                "requests", "errors");
    const long gatewayErrors = side(true, kClients, writeMessages);
    const long libpqErrors = side(false, kClients, [] {});

    // Every subscriber: each message once, in order.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Looks only at the count, so a duplicate can also end the wait; the contents are compared
    // afterwards.
    auto complete = [&](Sub& s) {
        QMutexLocker lock(&s.mutex);
        return s.got.size() >= size_t(kMessages);
    };
    while (Clock::now() < deadline &&
           !std::all_of(subs.begin(), subs.end(), [&](const auto& s) { return complete(*s); }))
        QThread::msleep(50);
    int whole = 0;
    for (auto& s : subs) {
        QMutexLocker lock(&s->mutex);
        // The exact size rules out extras and the index comparison rules out gaps and swaps: 0, 2,
        // 1 fails at index 1. The lock is still needed because the sockets are live.
        bool good = s->got.size() == size_t(kMessages);
        for (int i = 0; good && i < kMessages; ++i) good = s->got[size_t(i)] == i;
        if (good) ++whole;
    }
    std::printf("subscribers with all %d messages once and in order: %d of %d\n", kMessages, whole,
                kSubscribers);
    std::fflush(stdout);
    // Leaves without running destructors, since the reader threads are still in their event loops
    // and destroying a running QThread aborts. Stdio need not be flushed on this path, hence the
    // flush just before. The code is 0 only with no failed call on either side and every
    // subscriber whole.
    std::_Exit(gatewayErrors == 0 && libpqErrors == 0 && whole == kSubscribers ? 0 : 1);
}
