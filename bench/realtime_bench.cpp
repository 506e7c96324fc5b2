// Delivery of one inserted row through the realtime socket to 1, 10, 100 and 500 subscribed clients
// (each its own user, so every delivery is one row check as that user), next to a raw PostgreSQL
// LISTEN/NOTIFY round trip and the database's own insert-to-notification time, both measured in the
// same run, as the ratios of their 99th percentiles. Latency is counted from the insert's commit; the
// subscribers' frames are read on 16 threads, as many as the gateway's realtime lanes write them on, so
// the readers are not what is measured. Needs a running local backend:
//   scripts/backend-start <dir> && VELKARO_BACKEND_ENV=<dir>/env.json build/bench/bench_realtime_bench
#include <sys/select.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QMutex>
#include <QThread>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "tests/backend/realtime/realtime_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures figuresOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99)};
}

// One subscriber: a socket living on one of the reader threads, one channel, and when each body arrived.
struct Subscriber {
    QWebSocket* socket = nullptr;  // owned by its reader thread
    QString topic;
    QString joinRef;
    std::atomic_bool joined{false};
    std::atomic_bool open{false};
    QMutex mutex;
    QHash<QString, Clock::time_point> arrivals;
    int ref = 0;

    bool has(const QString& body) {
        QMutexLocker lock(&mutex);
        return arrivals.contains(body);
    }
    Clock::time_point at(const QString& body) {
        QMutexLocker lock(&mutex);
        return arrivals.value(body);
    }
    // From any thread: the frame is written on the socket's own thread.
    void send(const QString& event, const QJsonObject& payload) {
        const QString r = QString::number(++ref);
        if (event == QLatin1String("phx_join")) joinRef = r;
        const QJsonObject o{
            {"topic", topic}, {"event", event}, {"payload", payload}, {"ref", r}, {"join_ref", joinRef}};
        const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        QMetaObject::invokeMethod(
            socket, [s = socket, text]() { s->sendTextMessage(text); }, Qt::QueuedConnection);
    }
};

// Opens `s`'s socket on `thread` and records what arrives there.
void openOn(QObject* reader, Subscriber* s, const QUrl& url) {
    QMetaObject::invokeMethod(
        reader,
        [s, url]() {
            s->socket = new QWebSocket();
            QObject::connect(s->socket, &QWebSocket::connected, [s]() { s->open = true; });
            QObject::connect(s->socket, &QWebSocket::textMessageReceived, [s](const QString& text) {
                const auto now = Clock::now();
                // A reader thread stands in for many clients: a change frame's body (the bench's own
                // plain text) is picked out of it, so parsing one frame does not delay the next.
                if (text.startsWith(QLatin1String(R"({"event":"postgres_changes")"))) {
                    const QLatin1String key(R"("body":")");
                    const qsizetype from = text.indexOf(key);
                    const qsizetype to = from < 0 ? -1 : text.indexOf(u'"', from + key.size());
                    if (to < 0) return;
                    QMutexLocker lock(&s->mutex);
                    s->arrivals.insert(text.mid(from + key.size(), to - from - key.size()), now);
                    return;
                }
                const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
                if (o.value("event").toString() == QLatin1String("phx_reply") &&
                    o.value("ref").toString() == s->joinRef)
                    s->joined = true;
            });
            s->socket->open(url);
        },
        Qt::BlockingQueuedConnection);
}

bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(100);  // the readers stamp arrivals; this thread only looks
    }
    return true;
}

void exec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(c));
    PQclear(r);
}

// A statement on one connection, and the notification it causes awaited on another. With a bare
// NOTIFY this is the floor under any change fan-out; with an insert into a published table it is
// the database's own part of a delivery (the commit, the trigger, its NOTIFY).
Figures notifyRoundTrip(const std::string& conninfo, const char* channel,
                        const std::function<void(PGconn*)>& cause, int rounds) {
    PGconn* listener = PQconnectdb(conninfo.c_str());
    PGconn* sender = PQconnectdb(conninfo.c_str());
    exec(listener, (std::string("LISTEN ") + channel).c_str());
    exec(sender, "SET ROLE service_role");
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        PQconsumeInput(listener);
        while (PGnotify* n = PQnotifies(listener)) PQfreemem(n);
        const auto t0 = Clock::now();
        cause(sender);
        bool got = false;
        while (!got) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(PQsocket(listener), &fds);
            timeval tv{5, 0};
            if (select(PQsocket(listener) + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
            PQconsumeInput(listener);
            while (PGnotify* n = PQnotifies(listener)) {
                PQfreemem(n);
                got = true;
            }
        }
        if (got) out.push_back(micros(Clock::now() - t0));
    }
    PQfinish(listener);
    PQfinish(sender);
    return figuresOf(out);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto env = realtime_test::BackendEnv::load();
    if (!env) {
        std::fprintf(stderr, "VELKARO_BACKEND_ENV must name the env.json of a running local backend\n");
        return 2;
    }
    schema_test::Db db(env->databaseUrl);
    constexpr int kMaxClients = 500;
    constexpr int kReaders = 16;
    std::vector<schema_test::User> users;
    for (int i = 0; i < kMaxClients + 1; ++i) users.push_back(schema_test::signUp(db, "Bench"));
    const auto chat = db.run(schema_test::Caller::service(),
                             "insert into public.chats (kind, title) values ('group', 'Bench') returning id");
    for (const auto& u : users)
        db.run(schema_test::Caller::service(),
               "insert into public.chat_members (chat_id, user_id) values ($1, $2)", {chat.at(), u.id});
    const std::string sender = users.back().id;

    // Before any subscriber connects, when a freshly started gateway listens on no connection: every
    // listening connection of the database is woken by every NOTIFY, so the gateway's would slow the
    // very round trip the fan-out is measured against.
    const Figures baseline = notifyRoundTrip(
        env->databaseUrl, "bench_ping", [](PGconn* c) { exec(c, "NOTIFY bench_ping, '1'"); }, 500);
    std::printf("raw LISTEN/NOTIFY round trip:              median %6.0f us, p99 %6.0f us\n", baseline.median,
                baseline.p99);
    const std::string chatId = chat.at();
    const Figures stored = notifyRoundTrip(
        env->databaseUrl, "realtime_changes",
        [&](PGconn* c) {
            const char* values[] = {chatId.c_str(), sender.c_str()};
            PQclear(PQexecParams(
                c, "insert into public.messages (chat_id, sender_id, body) values ($1, $2, 'raw')", 2,
                nullptr, values, nullptr, nullptr, 0));
        },
        200);
    std::printf("insert to its change notification (no socket): median %6.0f us, p99 %6.0f us\n\n",
                stored.median, stored.p99);

    QUrl url(env->url);
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/realtime/v1/websocket"));
    url.setQuery(QStringLiteral("apikey=%1&vsn=1.0.0").arg(env->anonKey));

    std::vector<std::unique_ptr<QThread>> readers;
    std::vector<QObject*> contexts;  // one object living on each reader thread
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<QThread>());
        contexts.push_back(new QObject());
        contexts.back()->moveToThread(readers.back().get());
        readers.back()->start();
    }
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < kMaxClients; ++i) {
        auto s = std::make_unique<Subscriber>();
        s->topic = QStringLiteral("realtime:bench:%1").arg(i);
        openOn(contexts[size_t(i % kReaders)], s.get(), url);
        subs.push_back(std::move(s));
    }
    if (!spinUntil([&] {
            return std::all_of(subs.begin(), subs.end(), [](const auto& s) { return s->open.load(); });
        })) {
        std::fprintf(stderr, "the sockets did not open\n");
        return 1;
    }
    PGconn* writer = PQconnectdb(env->databaseUrl.c_str());
    exec(writer, "SET ROLE service_role");
    auto insert = [&](const QString& body) {
        const QByteArray b = body.toUtf8();
        const std::string chatId = chat.at();
        const char* values[] = {chatId.c_str(), sender.c_str(), b.constData()};
        PGresult* r =
            PQexecParams(writer, "insert into public.messages (chat_id, sender_id, body) values ($1, $2, $3)",
                         3, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "insert: %s\n", PQerrorMessage(writer));
        PQclear(r);
    };

    std::printf("%-8s %12s %12s %14s %16s %12s %16s\n", "clients", "median (us)", "p99 (us)", "p99 / NOTIFY",
                "p99 / ins>notify", "changes/s", "deliveries/s");

    const QJsonObject listener{{"event", "INSERT"},
                               {"schema", "public"},
                               {"table", "messages"},
                               {"filter", QString::fromStdString("chat_id=eq." + chat.at())}};
    int joinedSoFar = 0;
    for (const int n : {1, 10, 100, 500}) {
        for (int i = joinedSoFar; i < n; ++i) {
            const QString token = env->token(users[size_t(i)].id, 3600);
            subs[size_t(i)]->send(
                QStringLiteral("phx_join"),
                QJsonObject{{"config", realtime_test::changesConfig({listener})}, {"access_token", token}});
        }
        joinedSoFar = n;
        if (!spinUntil([&] {
                return std::all_of(subs.begin(), subs.begin() + n,
                                   [](const auto& s) { return s->joined.load(); });
            })) {
            std::fprintf(stderr, "joins were not answered\n");
            return 1;
        }
        auto allHave = [&](const QString& body) {
            return std::all_of(subs.begin(), subs.begin() + n, [&](const auto& s) { return s->has(body); });
        };

        // Latency: one row at a time, each waited for by every client. A slow round delays all of its
        // clients at once, so there are enough rounds that one of them is not the 99th percentile.
        std::vector<double> latencies;
        const int rounds = 200;
        for (int r = 0; r < rounds; ++r) {
            const QString body = QStringLiteral("lat-%1-%2").arg(n).arg(r);
            insert(body);
            const auto t0 = Clock::now();  // the commit has returned
            if (!spinUntil([&] { return allHave(body); })) {
                std::fprintf(stderr, "a row did not reach every client\n");
                return 1;
            }
            for (int i = 0; i < n; ++i) latencies.push_back(micros(subs[size_t(i)]->at(body) - t0));
        }

        // Throughput: a burst of rows, until every client has all of them. The writer does not wait
        // for each commit to reach the disk, so the figure is the fan-out's, not the disk's.
        const int burst = 300;
        exec(writer, "SET synchronous_commit = off");
        const auto t0 = Clock::now();
        for (int r = 0; r < burst; ++r) insert(QStringLiteral("tp-%1-%2").arg(n).arg(r));
        const QString last = QStringLiteral("tp-%1-%2").arg(n).arg(burst - 1);
        if (!spinUntil([&] { return allHave(last); }, 120000)) {
            std::fprintf(stderr, "the burst did not reach every client\n");
            return 1;
        }
        const double seconds = micros(Clock::now() - t0) / 1e6;
        exec(writer, "SET synchronous_commit = on");
        const Figures f = figuresOf(latencies);
        std::printf("%-8d %12.0f %12.0f %13.1fx %15.1fx %12.0f %16.0f\n", n, f.median, f.p99,
                    f.p99 / baseline.p99, f.p99 / stored.p99, burst / seconds, burst * n / seconds);
        std::fflush(stdout);
    }
    PQfinish(writer);
    for (auto& r : readers) {
        r->quit();
        r->wait();
    }
    std::_Exit(0);  // the sockets belong to the stopped reader threads
}
