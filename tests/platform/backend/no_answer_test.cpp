/*
 * Runs backend calls against a local server that takes requests and stays silent, and checks that
 * a time limit turns the silence into one fixed sentence for the caller. The limit comes either
 * from the logging HTTP client or from the call itself. The server notes request paths, so tests
 * can count what was sent, and its one answered path shows whether a connection is free again.
 * Server and client share the test's thread, so the server makes progress while a helper runs the
 * event loop.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/services/diag_http_client.h"
#include "app/services/diag_log.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

// Accepts connections and reads requests but never answers, except on /rest/v1/answered;
// remembers the request paths.
class SilentServer : public QObject {
public:
    SilentServer() {
        // No port is given, so the system picks a free one; url() has to read it back after this
        // call.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // drained.
            while (auto* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray head = s->readAll();
                    // A chunk without a request line, such as a body that arrives on its own, is
                    // not counted as a request.
                    if (!head.contains(" HTTP/1.1\r\n")) return;
                    // "GET /rest/v1/messages?select=id HTTP/1.1" gives "/rest/v1/messages": the
                    // second word, cut at the question mark.
                    const QString path = QString::fromLatin1(head.split(' ').value(1).split('?').first());
                    paths << path;
                    if (path == QLatin1String("/rest/v1/answered"))
                        s->write(
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                            "2\r\n\r\n[]");
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    qsizetype count(const QString& path) const { return paths.count(path); }

    QTcpServer server;
    QStringList paths;
};

// Runs the task to its end and turns its exception into the text a user would see. Success yields
// a marker text, so a call that wrongly succeeds shows up as a readable mismatch.
QString failureOf(QCoro::Task<> task) {
    try {
        run(std::move(task));
    } catch (...) {
        return errorMessage(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// The overloads drop the result and let exceptions through, so failureOf can take calls of
// different result types. The task is a by-value parameter and so lives in the coroutine frame
// until it is done.
QCoro::Task<> ignore(QCoro::Task<QJsonArray> t) {
    co_await t;
}
QCoro::Task<> ignore(QCoro::Task<QJsonValue> t) {
    co_await t;
}
QCoro::Task<> ignore(QCoro::Task<QJsonObject> t) {
    co_await t;
}

const QString kNoAnswer = QStringLiteral("El servidor no responde. Comprueba tu conexión.");

class NoAnswerTest : public ::testing::Test {
protected:
    // Declared before log, whose initialiser needs the path; the directory is also removed after
    // log is destroyed.
    QTemporaryDir dir;
    DiagLog log{dir.filePath(QStringLiteral("log.txt"))};
    SilentServer server;

    void SetUp() override { run(log.init()); }

    BackendOptions options(std::unique_ptr<HttpClient> http) {
        BackendOptions o;
        o.url = server.url();
        o.anonKey = QStringLiteral("anon-key");
        o.http = std::move(http);
        // Keeps timed refreshes from adding token requests to the ones a test counts.
        o.autoRefresh = false;
        return o;
    }
    std::unique_ptr<HttpClient> limited(std::chrono::milliseconds limit) {
        return std::make_unique<DiagHttpClient>(std::make_unique<QtHttpClient>(), log, limit);
    }
};

}  // namespace

TEST_F(NoAnswerTest, TheTransportLimitReachesTheCallerAsTheSentence) {
    BackendClient client(options(limited(std::chrono::milliseconds(150))));
    EXPECT_EQ(failureOf(ignore(client.from(QStringLiteral("messages")).select().execute())), kNoAnswer);
    EXPECT_EQ(failureOf(ignore(client.rpc(QStringLiteral("my_chats")))), kNoAnswer);
    // The requests did go out (the limit may pass before they arrive).
    EXPECT_TRUE(waitUntil([&] { return server.count(QStringLiteral("/rest/v1/messages")) == 1; }));
    EXPECT_TRUE(waitUntil([&] { return server.count(QStringLiteral("/rest/v1/rpc/my_chats")) == 1; }));
}

TEST_F(NoAnswerTest, PerCallLimits) {
    // This transport gets no limit, so the sentence can come only from the limit passed with the
    // call.
    BackendClient client(options(std::make_unique<QtHttpClient>()));
    const std::chrono::milliseconds limit(100);
    EXPECT_EQ(failureOf(ignore(client.from(QStringLiteral("t")).select().timeout(limit).single())),
              kNoAnswer);
    EXPECT_EQ(failureOf(ignore(client.rpc(QStringLiteral("claim_device"), {}, limit))), kNoAnswer);
    FunctionOptions f;
    f.timeout = limit;
    EXPECT_EQ(failureOf(ignore(client.functions().invoke(QStringLiteral("translate"), QJsonObject{}, f))),
              kNoAnswer);
}

// Qt keeps six connections per host: a silent request that is not aborted when its limit passes
// holds one for good, and the seventh would wait behind them for ever.
TEST_F(NoAnswerTest, RequestsPastTheirLimitGiveBackTheirConnection) {
    const std::chrono::milliseconds limit(100);
    struct Case {
        const char* name;
        bool perCall;  // the call's own limit, else the logging client's
    };
    for (const Case& c : {Case{"logging client", false}, Case{"per call", true}}) {
        SCOPED_TRACE(c.name);
        BackendClient client(options(c.perCall ? std::make_unique<QtHttpClient>() : limited(limit)));
        auto query = [&](const QString& table) {
            auto q = client.from(table).select();
            // Changes q in place; the return value is not needed.
            if (c.perCall) q.timeout(limit);
            return q.execute();
        };
        // A leaked connection would not show here, because the limit also ends a request that is
        // still queued. The answered request below tells the difference: with six connections
        // stuck it would time out and run() would throw.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(failureOf(ignore(query(QStringLiteral("silent")))), kNoAnswer);
        EXPECT_EQ(run(query(QStringLiteral("answered"))), QJsonArray());
    }
}

namespace {

// Adds one entry per call, success or failure, so the size of outcomes tells how many callers are
// done. Both references are used after the suspension and must outlive the task.
QCoro::Task<> refreshInto(AuthClient& auth, QStringList& outcomes) {
    try {
        const AuthSession s = co_await auth.refreshSession();
        outcomes << QStringLiteral("ok ") + s.accessToken;
    } catch (...) {
        outcomes << errorMessage(std::current_exception());
    }
}

}  // namespace

TEST_F(NoAnswerTest, ConcurrentRefreshesShareOneRequest) {
    auto store = std::make_unique<MemorySessionStore>();
    const QString stored = QStringLiteral(
        R"({"access_token":"old","token_type":"bearer","expires_in":3600,"expires_at":1000,"refresh_token":"r0","user":{"id":"u"}})");
    run(store->persist(stored));
    BackendOptions o = options(limited(std::chrono::milliseconds(200)));
    o.sessionStore = std::move(store);
    // With no time for retries a refresh sends one request, which the exact counts below rely on.
    o.refreshRetryBudget = std::chrono::milliseconds(0);
    BackendClient client(std::move(o));
    run(client.start());
    ASSERT_EQ(client.auth().userId(), QStringLiteral("u"));

    QStringList outcomes;
    // All ten start before the test waits again, so the later ones find the first refresh still
    // unanswered.
    for (int i = 0; i < 10; ++i) launchDetached(refreshInto(client.auth(), outcomes));
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 10; }));
    // The limit may pass before the server has read the request, so wait for the first arrival and
    // then compare the exact number.
    ASSERT_TRUE(waitUntil([&] { return server.count(QStringLiteral("/auth/v1/token")) >= 1; }));
    EXPECT_EQ(server.count(QStringLiteral("/auth/v1/token")), 1);
    EXPECT_EQ(outcomes.count(kNoAnswer), 10) << outcomes.join(QLatin1Char('|')).toStdString();
    // No answer is no verdict on the refresh token: the session stays.
    EXPECT_EQ(client.auth().accessToken(), QStringLiteral("old"));

    // The flight is over, so the next caller starts a new one.
    launchDetached(refreshInto(client.auth(), outcomes));
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 11; }));
    ASSERT_TRUE(waitUntil([&] { return server.count(QStringLiteral("/auth/v1/token")) >= 2; }));
    EXPECT_EQ(server.count(QStringLiteral("/auth/v1/token")), 2);
}
