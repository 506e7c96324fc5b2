#include "app/services/live_channel.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/realtime_client.h"
#include "platform/backend/table_stream.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using testing_support::run;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

QJsonObject backendEnv() {
    QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// One signed-up user with a client of its own.
struct User {
    std::unique_ptr<BackendClient> client;
    QString id;
    QString savedChat;
};

class RealtimeBackendTest : public ::testing::Test {
protected:
    QJsonObject env = backendEnv();

    void SetUp() override {
        if (env.isEmpty()) GTEST_SKIP() << "VELKARO_BACKEND_ENV is not set: the local backend is not running";
    }

    User signUp() {
        BackendOptions options;
        options.url = QUrl(env.value(QStringLiteral("SUPABASE_URL")).toString());
        options.anonKey = env.value(QStringLiteral("SUPABASE_ANON_KEY")).toString();
        options.autoRefresh = false;
        User user{std::make_unique<BackendClient>(std::move(options)), {}, {}};
        run(user.client->start());
        const QString name = QStringLiteral("rt") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        auto response = run(user.client->auth().signUp(
            name + QStringLiteral("@example.com"), QStringLiteral("clave-segura-123"),
            QJsonObject{{QStringLiteral("username"), name}, {QStringLiteral("display_name"), name}}));
        EXPECT_TRUE(response.session.has_value());
        user.id = user.client->auth().userId();
        user.savedChat = run(user.client->rpc(QStringLiteral("get_or_create_direct_chat"),
                                              QJsonObject{{QStringLiteral("other"), user.id}}))
                             .toString();
        EXPECT_FALSE(user.savedChat.isEmpty());
        return user;
    }

    QString post(User& user, const QString& chat, const QString& body) {
        auto row = run(user.client->from(QStringLiteral("messages"))
                           .insert(QJsonObject{{QStringLiteral("chat_id"), chat}, {QStringLiteral("body"), body}})
                           .select(QStringLiteral("id"))
                           .single());
        return row.value(QStringLiteral("id")).toString();
    }

    static bool subscribe(RealtimeChannel& channel) {
        bool subscribed = false;
        channel.subscribe([&subscribed](ChannelStatus s, const QString&) {
            if (s == ChannelStatus::Subscribed) subscribed = true;
        });
        return waitUntil([&] { return subscribed; });
    }
};

TEST_F(RealtimeBackendTest, ChangesReachOnlyReadersAndMatchingFilters) {
    User a = signUp();
    User b = signUp();
    QList<QString> seenByA, seenByB, seenByAFiltered;
    auto chA = a.client->realtime().channel(QStringLiteral("inbox:") + a.id);
    chA->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"), {},
                           [&](const RealtimeChange& c) { seenByA << c.newRecord.value(QStringLiteral("body")).toString(); })
        .onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"),
                           QStringLiteral("chat_id=eq.") + a.savedChat, [&](const RealtimeChange& c) {
                               seenByAFiltered << c.newRecord.value(QStringLiteral("body")).toString();
                           });
    auto chB = b.client->realtime().channel(QStringLiteral("inbox:") + b.id);
    chB->onPostgresChanges(QStringLiteral("*"), QStringLiteral("messages"), {},
                           [&](const RealtimeChange& c) { seenByB << c.newRecord.value(QStringLiteral("body")).toString(); });
    ASSERT_TRUE(subscribe(*chA));
    ASSERT_TRUE(subscribe(*chB));

    post(a, a.savedChat, QStringLiteral("solo para A"));
    post(b, b.savedChat, QStringLiteral("solo para B"));
    ASSERT_TRUE(waitUntil([&] { return seenByA.size() == 1 && seenByB.size() == 1; }));
    waitUntil([] { return false; }, 500ms);  // give a wrong delivery time to arrive
    EXPECT_EQ(seenByA, (QList<QString>{QStringLiteral("solo para A")}));
    EXPECT_EQ(seenByAFiltered, (QList<QString>{QStringLiteral("solo para A")}));
    EXPECT_EQ(seenByB, (QList<QString>{QStringLiteral("solo para B")}));
}

TEST_F(RealtimeBackendTest, TableStreamEmitsTheWholeListAfterEveryChange) {
    User a = signUp();
    const QString message = post(a, a.savedChat, QStringLiteral("con reacciones"));
    TableStreamSpec spec{QStringLiteral("reactions"), {QStringLiteral("message_id"), QStringLiteral("user_id")},
                         QStringLiteral("chat_id"), a.savedChat, QStringLiteral("updated_at"), false, 100};
    QList<QList<QJsonObject>> lists;
    auto sub = liveTable(*a.client, spec).listen([&](const QList<QJsonObject>& rows) { lists << rows; },
                                                 [](std::exception_ptr e) { ADD_FAILURE() << qPrintable(errorMessage(e)); });
    ASSERT_TRUE(waitUntil([&] { return lists.size() == 1; }));
    EXPECT_TRUE(lists.last().isEmpty());

    auto reactions = [&] { return a.client->from(QStringLiteral("reactions")); };
    run(reactions().insert(QJsonObject{{QStringLiteral("message_id"), message},
                                      {QStringLiteral("chat_id"), a.savedChat},
                                      {QStringLiteral("emoji"), QStringLiteral("👍")}})
            .execute());
    ASSERT_TRUE(waitUntil([&] { return !lists.last().isEmpty(); }));
    EXPECT_EQ(lists.last().first().value(QStringLiteral("emoji")).toString(), QStringLiteral("👍"));

    run(reactions().update(QJsonObject{{QStringLiteral("emoji"), QStringLiteral("🔥")}}).eq(QStringLiteral("message_id"), message).execute());
    ASSERT_TRUE(waitUntil([&] {
        return lists.last().size() == 1 && lists.last().first().value(QStringLiteral("emoji")).toString() == QStringLiteral("🔥");
    }));

    run(reactions().remove().eq(QStringLiteral("message_id"), message).execute());
    ASSERT_TRUE(waitUntil([&] { return lists.last().isEmpty(); }));
}

TEST_F(RealtimeBackendTest, LiveChannelRepairsAfterTheSocketIsCut) {
    User a = signUp();
    auto* client = a.client.get();
    RealtimeKeeper keeper(KeeperSession{[client]() -> std::optional<qint64> { return client->auth().expiresAt(); },
                                        [client] { return client->auth().accessToken(); },
                                        [client]() -> QCoro::Task<> { co_await client->auth().refreshSession(); }},
                          client->realtime());
    QList<bool> ready;
    QList<QString> bodies;
    LiveChannel live(
        QStringLiteral("bandeja en tiempo real"),
        [&] {
            auto ch = client->realtime().channel(QStringLiteral("inbox:") + a.id);
            ch->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"), {}, [&](const RealtimeChange& c) {
                bodies << c.newRecord.value(QStringLiteral("body")).toString();
            });
            return ch;
        },
        [&](bool again) { ready << again; }, keeper);
    live.start();
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
    EXPECT_TRUE(live.healthy());

    client->realtime().closeSocket(4000, QStringLiteral("corte de prueba"));
    ASSERT_TRUE(waitUntil([&] { return ready.size() >= 2; }, 30s));
    EXPECT_EQ(ready.first(), false);
    EXPECT_EQ(ready.last(), true);
    EXPECT_TRUE(waitUntil([&] { return live.healthy(); }));

    post(a, a.savedChat, QStringLiteral("después del corte"));
    EXPECT_TRUE(waitUntil([&] { return bodies.contains(QStringLiteral("después del corte")); }));
    run(live.dispose());
}

}  // namespace
