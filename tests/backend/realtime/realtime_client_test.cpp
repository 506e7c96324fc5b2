// The project's own realtime client (platform/backend) against the local backend's socket.

#include "platform/backend/realtime_client.h"

#include "tests/backend/realtime/realtime_fixture.h"

using namespace realtime_test;
using schema_test::User;

// Two clients hold separate sockets under different users. A has a filtered change stream and the
// chat's typing channel, while B has just the typing channel. Inserts made in the database reach A
// through the stream, and B's broadcast reaches it through the typing channel, so both delivery
// routes are covered in one run.
TEST_F(RealtimeTest, ProjectClientReceivesItsRowsAndItsChatsTyping) {
    const User a = user("Ana"), b = user("Bruno");
    const std::string x = chatOf({a, b}), other = chatOf({a});
    RealtimeClient ca(QUrl(env.url), env.anonKey.toUtf8()), cb(QUrl(env.url), env.anonKey.toUtf8());
    ca.setAuth(tokenOf(a));
    cb.setAuth(tokenOf(b));

    std::vector<RealtimeChange> changes;
    std::vector<ChannelStatus> statuses;
    auto stream = ca.channel(QString::fromStdString("stream:" + x));
    stream->onPostgresChanges("*", "messages", QString::fromStdString("chat_id=eq." + x),
                              [&](const RealtimeChange& c) { changes.push_back(c); });
    stream->subscribe([&](ChannelStatus s, const QString&) { statuses.push_back(s); });

    std::vector<QJsonObject> typing;
    auto typingA = ca.channel(QString::fromStdString("typing:" + x));
    typingA->onBroadcast("typing", [&](const QJsonObject& p) { typing.push_back(p); });
    // Latched with ||, so a status that follows Subscribed cannot clear it before the wait below
    // looks.
    bool typingJoined = false;
    typingA->subscribe([&](ChannelStatus s, const QString&) {
        typingJoined = typingJoined || s == ChannelStatus::Subscribed;
    });
    auto typingB = cb.channel(QString::fromStdString("typing:" + x));
    bool typingBJoined = false;
    typingB->subscribe([&](ChannelStatus s, const QString&) {
        typingBJoined = typingBJoined || s == ChannelStatus::Subscribed;
    });

    // Nothing is written until all three channels have answered, since a row or broadcast sent
    // earlier could miss its subscriber.
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return !statuses.empty() && typingJoined && typingBJoined; }));
    ASSERT_EQ(statuses.front(), ChannelStatus::Subscribed);

    // The other chat's row is inserted first, so if the filter let it through it would arrive by
    // the time of the wanted row and break the size or id check.
    post(other, a, "otro chat");
    const std::string id = post(x, b, "hola");
    ASSERT_TRUE(testing_support::waitUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes.size(), 1u) << "the filter lets only the chat's rows through";
    EXPECT_EQ(changes.front().eventType, "INSERT");
    EXPECT_EQ(changes.front().newRecord.value("id").toString().toStdString(), id);

    testing_support::run(
        typingB->sendBroadcast("typing", QJsonObject{{"user_id", QString::fromStdString(b.id)}}));
    ASSERT_TRUE(testing_support::waitUntil([&] { return !typing.empty(); }));
    EXPECT_EQ(typing.front().value("user_id").toString().toStdString(), b.id);
}
