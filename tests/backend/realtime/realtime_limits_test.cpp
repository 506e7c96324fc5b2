// What one hostile client may do to the realtime service: whose topics it may join or write to, how
// much one socket may hold, and how large a frame may be; the gateway keeps answering meanwhile.

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/backend/gateway/health_watch.h"
#include "tests/backend/gateway/private_gateway.h"
#include "tests/backend/realtime/realtime_fixture.h"

using namespace realtime_test;

namespace {

class RealtimeLimitsTest : public RealtimeTest {};

QJsonObject broadcastConfig() {
    return QJsonObject{{"broadcast", QJsonObject{{"ack", true}, {"self", false}}}, {"private", false}};
}

TEST_F(RealtimeLimitsTest, OnlyTheOwnerJoinsItsInboxAndCallTopics) {
    const auto owner = user("dueno");
    const auto stranger = user("extrano");
    struct Case {
        const char* name;
        QString topic;
        QString token;  // empty: the publishable key alone
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"own inbox", "realtime:inbox:" + QString::fromStdString(owner.id), tokenOf(owner), true},
        {"own calls", "realtime:calls:" + QString::fromStdString(owner.id), tokenOf(owner), true},
        {"another's inbox", "realtime:inbox:" + QString::fromStdString(owner.id), tokenOf(stranger), false},
        {"another's calls", "realtime:calls:" + QString::fromStdString(owner.id), tokenOf(stranger), false},
        {"inbox with the key alone", "realtime:inbox:" + QString::fromStdString(owner.id), {}, false},
        {"own inbox in upper case", "realtime:inbox:" + QString::fromStdString(owner.id).toUpper(),
         tokenOf(owner), true},
    };
    for (const Case& c : cases) {
        auto p = probe();
        const auto reply = p->join(c.topic, changesConfig({listener("INSERT", "messages")}), c.token);
        EXPECT_EQ(statusOf(reply), c.admitted ? "ok" : "error") << c.name;
    }
}

TEST_F(RealtimeLimitsTest, OnlyTheServerBroadcastsIntoAUsersTopics) {
    const auto owner = user("dueno");
    const auto attacker = user("atacante");
    const QString name = "inbox:" + QString::fromStdString(owner.id);
    auto listening = probe();
    ASSERT_EQ(statusOf(listening->join("realtime:" + name, broadcastConfig(), tokenOf(owner))), "ok");

    // Over the socket: the owner's own token cannot join another's topic, and even the owner may not
    // write into it, so nobody but the server reaches it.
    auto sender = probe();
    QString joinRef;
    ASSERT_EQ(statusOf(sender->join("realtime:" + name, broadcastConfig(), tokenOf(owner), &joinRef)), "ok");
    const QString ref = sender->push(
        "realtime:" + name, "broadcast",
        QJsonObject{{"type", "broadcast"}, {"event", "call"}, {"payload", QJsonObject()}}, joinRef);
    EXPECT_EQ(statusOf(sender->waitReply(ref)), "error");

    // Over HTTP, with the publishable key, a user's token and the service key.
    const QByteArray body =
        QJsonDocument(QJsonObject{{"messages", QJsonArray{QJsonObject{{"topic", name},
                                                                      {"event", "call"},
                                                                      {"payload", QJsonObject{{"x", 1}}}}}}})
            .toJson();
    EXPECT_EQ(gateway_fixture::send("POST", "/realtime/v1/api/broadcast", gateway_fixture::keyHeaders(), body)
                  .status,
              403);
    EXPECT_EQ(gateway_fixture::send("POST", "/realtime/v1/api/broadcast",
                                    gateway_fixture::keyHeaders(tokenOf(attacker)), body)
                  .status,
              403);
    EXPECT_TRUE(listening->on("realtime:" + name, "broadcast").empty());
    EXPECT_EQ(
        gateway_fixture::send("POST", "/realtime/v1/api/broadcast", gateway_fixture::serviceHeaders(), body)
            .status,
        202);
    EXPECT_TRUE(
        listening->waitFor([&](const Frame& f) { return f.event == "broadcast" && f.topic.endsWith(name); }));
}

TEST_F(RealtimeLimitsTest, ASocketHoldsABoundedNumberOfListenersAndChannels) {
    gateway_fixture::HealthWatch health(env.url);
    // Two thousand regular-expression listeners on one anonymous channel are refused whole.
    QJsonArray many;
    for (int i = 0; i < 2000; ++i)
        many.append(listener("*", "messages", QStringLiteral("body=match.^(a|aa)+$%1").arg(i)));
    auto greedy = probe();
    EXPECT_EQ(statusOf(greedy->join("realtime:many", changesConfig(many), {})), "error");

    // A hundred channels fit; the one after them does not, and replacing one still works.
    auto wide = probe();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(statusOf(wide->join(QStringLiteral("realtime:room-%1").arg(i), broadcastConfig(), {})),
                  "ok")
            << i;
    EXPECT_EQ(statusOf(wide->join("realtime:room-100", broadcastConfig(), {})), "error");
    EXPECT_EQ(statusOf(wide->join("realtime:room-7", broadcastConfig(), {})), "ok");

    // The most one socket may hold, anonymous and matching by pattern, while rows keep coming.
    QJsonArray hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(listener("*", "messages", QStringLiteral("body=imatch.(x+x+)+y%1").arg(i)));
    auto heavy = probe();
    ASSERT_EQ(statusOf(heavy->join("realtime:heavy", changesConfig(hundred), {})), "ok");
    const auto a = user("a");
    const std::string chat = chatOf({a});
    for (int i = 0; i < 30; ++i) post(chat, a, std::string(40, 'x'));
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    health.finish();
    EXPECT_GT(health.asked(), 0);
    EXPECT_EQ(health.missed(), 0);
}

// Costly patterns on rows their listener may read are matched away from the thread that serves
// HTTP. On a gateway of the test's own, whose fan-out this keeps busy for a while.
TEST_F(RealtimeLimitsTest, PatternsAreMatchedOffTheHttpThread) {
    gateway_fixture::PrivateGateway own;
    ASSERT_TRUE(own.start());
    const auto a = user("a");
    const std::string chat = chatOf({a});
    QJsonArray hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(listener("INSERT", "messages", QStringLiteral("body=imatch.^(x|x)+$")));
    PhoenixProbe p(own.url(), env.anonKey);
    ASSERT_TRUE(p.waitOpen());
    ASSERT_EQ(statusOf(p.join("realtime:heavy", changesConfig(hundred), tokenOf(a))), "ok");
    gateway_fixture::HealthWatch health(own.url());
    for (int i = 0; i < 3; ++i) post(chat, a, std::string(40, 'x') + '!');
    testing_support::waitUntil([] { return false; }, std::chrono::seconds(2));
    health.finish();
    EXPECT_GT(health.asked(), 10);
    EXPECT_EQ(health.missed(), 0);
}

TEST_F(RealtimeLimitsTest, AnOversizedFrameClosesTheSocketBeforeItArrivesWhole) {
    gateway_fixture::HealthWatch health(env.url);
    auto p = probe();
    const QByteArray huge(64 * 1024 * 1024, 'a');
    p->socket().sendBinaryMessage(huge);
    EXPECT_TRUE(testing_support::waitUntil([&] { return p->closed; }, std::chrono::seconds(20)));
    EXPECT_EQ(p->socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    health.finish();
    EXPECT_EQ(health.missed(), 0);
    // The service itself is unharmed.
    auto next = probe();
    EXPECT_EQ(statusOf(next->join("realtime:after", broadcastConfig(), {})), "ok");
}

}  // namespace
