/*
 * Runs two recovery scenarios of the realtime layer against a real backend process: a gateway that
 * is killed and started again under a live table stream, and a session token that expires under a
 * live channel. Each test starts its own gateway, signs an account in through it and polls with a
 * time limit until rows or ready signals arrive. The callbacks write into locals of the test body,
 * and the waits read those same locals. The backend of the fixture must be up, since the private
 * gateway borrows its settings file and its database.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/services/live_channel.h"
#include "platform/backend/table_stream.h"
#include "tests/platform/backend/backend_fixture.h"

using testing_support::run;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

using backend_fixture::Client;

// A file that cannot be opened and a text that is not a JSON object both come back as an empty
// object, so callers get no error from here.
QJsonObject readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

// Listening without a port number lets the system pick a free one. The probe closes as it goes out
// of scope, which lets the gateway bind that number afterwards.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// A second gateway of our own on the shared database, so that killing it disturbs no other test.
class PrivateGateway {
public:
    // Copies the settings of the shared gateway and replaces just the port and the token lifetime,
    // so both gateways agree on everything else. The settings file must be complete before start()
    // runs, because the child process is pointed at it.
    explicit PrivateGateway(int tokenSeconds) {
        const QString state = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
        QJsonObject settings = readJson(state + QStringLiteral("/gateway.json"));
        port_ = freePort();
        settings.insert(QStringLiteral("port"), port_);
        settings.insert(QStringLiteral("jwt_expiry_seconds"), tokenSeconds);
        settingsPath_ = dir_.filePath(QStringLiteral("gateway.json"));
        QFile f(settingsPath_);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(settings).toJson());
        // Closing flushes the text to disk; the child would otherwise risk reading an incomplete
        // file.
        f.close();
        databaseUrl_ = backend_fixture::env().databaseUrl;
        start();
    }
    ~PrivateGateway() { stop(); }

    // Also serves to restart after stop(): port and settings file are unchanged, so a client
    // holding the old url() reaches the new process without being told.
    void start() {
        process_ = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELKARO_DATABASE_URL"), databaseUrl_);
        process_->setProcessEnvironment(environment);
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(
            QCoreApplication::applicationDirPath() + QStringLiteral("/../backend/velkaro-backend"),
            {QStringLiteral("--settings"), settingsPath_});
        EXPECT_TRUE(process_->waitForStarted());
        // A started process is not yet a listening one, so this tries to connect, up to 100 ms a
        // time, until the port accepts. Callers can therefore send requests as soon as start()
        // returns.
        EXPECT_TRUE(waitUntil([this] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port_);
            return s.waitForConnected(100);
        }));
    }
    // kill() gives the process no chance to say goodbye, so clients see their connection break
    // off. Waiting for the end frees the port for a later start(). With process_ already null the
    // call does nothing, which lets the destructor follow an explicit stop().
    void stop() {
        if (!process_) return;
        process_->kill();
        process_->waitForFinished();
        process_.reset();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

private:
    // Members are destroyed after the destructor body, so the process is stopped before its
    // settings directory is deleted.
    QTemporaryDir dir_;
    QString settingsPath_;
    QString databaseUrl_;
    int port_ = 0;
    std::unique_ptr<QProcess> process_;
};

// Passes the caller's own id as the other side, which makes it a chat of one account with itself.
// One user can then be both writer and reader.
QString savedChat(Client& c) {
    return run(c.backend->rpc(QStringLiteral("get_or_create_direct_chat"),
                              QJsonObject{{QStringLiteral("other"), c.id()}}))
        .toString();
}

void post(Client& c, const QString& chat, const QString& body) {
    run(c.from(QStringLiteral("messages"))
            .insert(QJsonObject{{QStringLiteral("chat_id"), chat}, {QStringLiteral("body"), body}})
            .execute());
}

// Sorted, so that comparisons depend on which texts are present and not on the order of the rows.
QStringList bodies(const QList<QJsonObject>& rows) {
    QStringList out;
    for (const auto& r : rows) out << r.value(QStringLiteral("body")).toString();
    out.sort();
    return out;
}

// The same account signed in through our own gateway.
Client signInThrough(const PrivateGateway& gateway, const Client& account) {
    Client c = backend_fixture::makeClient({}, 7000, gateway.url());
    c.email = account.email;
    run(c.auth().signInWithPassword(account.email, account.password));
    return c;
}

class RealtimeRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BACKEND(); }
};

TEST_F(RealtimeRecoveryTest, GatewayRestartEndsWithTheStreamComplete) {
    // An hour of token life keeps expiry out of this test; the broken connection is all there is
    // to recover from.
    PrivateGateway gateway(3600);
    // The writer goes through the shared gateway and keeps writing while ours is down.
    Client writer = backend_fixture::signedUpClient();
    Client watcher = signInThrough(gateway, writer);
    const QString chat = savedChat(writer);

    TableWatch watch{QStringLiteral("messages"),
                     {QStringLiteral("id")},
                     QStringLiteral("chat_id"),
                     chat,
                     QStringLiteral("created_at"),
                     false,
                     100};
    // Empty until the first callback, which tells a first delivery of no rows from no delivery at
    // all. The later waits dereference it and so depend on the wait for has_value().
    std::optional<QList<QJsonObject>> latest;
    auto stream = liveTable(*watcher.backend, watch);
    auto sub = stream.listen([&](const QList<QJsonObject>& rows) { latest = rows; });
    ASSERT_TRUE(waitUntil([&] { return latest.has_value(); }));
    post(writer, chat, QStringLiteral("uno"));
    ASSERT_TRUE(waitUntil([&] { return latest->size() == 1; }));

    // Both rows are written while the watcher has no gateway to talk to, so they can show up only
    // if the stream catches up on what it missed after reconnecting.
    gateway.stop();
    post(writer, chat, QStringLiteral("dos"));
    post(writer, chat, QStringLiteral("tres"));
    gateway.start();

    // The longer limit leaves room for the pauses between reconnect attempts. The count is 1 row
    // from before plus 2 from the outage.
    EXPECT_TRUE(waitUntil([&] { return latest->size() == 3; }, 40s));
    EXPECT_EQ(bodies(*latest),
              (QStringList{QStringLiteral("dos"), QStringLiteral("tres"), QStringLiteral("uno")}));
    // Catching up could work without live delivery; a fourth row after the recovery shows that new
    // changes flow again.
    post(writer, chat, QStringLiteral("cuatro"));
    EXPECT_TRUE(waitUntil([&] { return latest->size() == 4; }));
}

TEST_F(RealtimeRecoveryTest, ExpiredTokenIsRenewedAndTheChannelCarriesOn) {
    PrivateGateway gateway(6);  // tokens live six seconds
    Client account = backend_fixture::signedUpClient();
    Client c = signInThrough(gateway, account);
    const QString chat = savedChat(c);
    BackendClient* raw = c.backend.get();
    // The keeper reaches the session through three functions: when the token expires, what it is
    // now, and how to renew it. They hold a plain pointer into c, which is declared earlier and so
    // outlives both keeper and live.
    RealtimeKeeper keeper(KeeperSession{[raw]() -> std::optional<qint64> { return raw->auth().expiresAt(); },
                                        [raw] { return raw->auth().accessToken(); },
                                        [raw]() -> QCoro::Task<> { co_await raw->auth().refreshSession(); }},
                          raw->realtime());
    QList<bool> ready;
    QStringList seen;
    // The channel is handed over as a function that builds it, so a fresh one, with its listener
    // already attached, can be made for each join. Every ready signal adds one entry to the list,
    // and the waits count these entries.
    LiveChannel live(
        QStringLiteral("bandeja en tiempo real"),
        [&] {
            auto ch = raw->realtime().channel(QStringLiteral("inbox:") + raw->auth().userId());
            ch->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"), {},
                                  [&](const RealtimeChange& change) {
                                      seen << change.newRecord.value(QStringLiteral("body")).toString();
                                  });
            return ch;
        },
        [&](bool again) { ready << again; }, keeper);
    live.start();
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
    // Kept for comparison: a second ready signal alone would not show that the token was replaced.
    const QString firstToken = raw->auth().accessToken();

    // The server closes the channel when the token runs out; the repair renews it and rejoins.
    ASSERT_TRUE(waitUntil([&] { return ready.size() >= 2; }, 40s));
    EXPECT_NE(raw->auth().accessToken(), firstToken);
    // Sent after the second ready signal, so its arrival shows that the renewed channel carries
    // changes and did not merely join.
    post(c, chat, QStringLiteral("con token nuevo"));
    EXPECT_TRUE(waitUntil([&] { return seen.contains(QStringLiteral("con token nuevo")); }));
    // The callbacks refer to locals of this test, so the channel is shut down while those still
    // exist.
    run(live.dispose());
}

}  // namespace
