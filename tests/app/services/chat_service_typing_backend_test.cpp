#include <QJsonArray>

#include "app/services/chat_service.h"
#include "app/services/typing_channel.h"
#include "platform/backend/realtime_client.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::Client;
using testing_support::waitUntil;

namespace {

// Another user's typing channel of the chat, on that user's own connection.
struct OtherEnd {
    explicit OtherEnd(Client& c, const QString& chat) : client(c) {
        channel = c.backend->realtime().channel(QStringLiteral("typing:") + chat);
        channel->onBroadcast(QStringLiteral("typing"), [this](const QJsonObject& b) {
            heard.append(ChatService::typingUserOf(b, client.id()).value_or(QStringLiteral("?")));
        });
        channel->subscribe([this](ChannelStatus s, const QString&) { statuses.append(s); });
    }
    void say(const QString& userId) {
        testing_support::run(channel->sendBroadcast(QStringLiteral("typing"),
                                                    QJsonObject{{QStringLiteral("user_id"), userId}}));
    }
    bool joined() {
        return waitUntil([&] { return statuses.contains(ChannelStatus::Subscribed); });
    }

    Client& client;
    std::shared_ptr<RealtimeChannel> channel;
    QList<ChannelStatus> statuses;
    QStringList heard;
};

}  // namespace

TEST(TypingNotice, TheTypingUserIsReadFromEitherPlace) {
    const QString me = QStringLiteral("yo");
    struct Case {
        const char* broadcast;
        QJsonObject map;
        std::optional<QString> user;
    };
    const Case cases[] = {
        {"under payload", {{"payload", QJsonObject{{"user_id", "ana"}}}}, QStringLiteral("ana")},
        {"at the top level", {{"user_id", "ana"}}, QStringLiteral("ana")},
        {"payload wins over the top",
         {{"user_id", "beto"}, {"payload", QJsonObject{{"user_id", "ana"}}}},
         QStringLiteral("ana")},
        {"my own echo", {{"payload", QJsonObject{{"user_id", "yo"}}}}, std::nullopt},
        {"no user", {{"payload", QJsonObject{}}}, std::nullopt},
        {"a number for the user", {{"payload", QJsonObject{{"user_id", 7}}}}, std::nullopt},
        {"a payload that is not a map", {{"payload", "ana"}, {"user_id", "ana"}}, QStringLiteral("ana")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broadcast);
        EXPECT_EQ(ChatService::typingUserOf(c.map, me), c.user);
    }
}

// Notices reach the other members and stop when the sender leaves; someone outside the chat can
// neither listen nor be heard, and nobody can speak under another's name.
TEST_F(ChatServiceTest, TypingNoticesReachMembersOnlyAndStopWhenTheSenderLeaves) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    auto sara = backend_fixture::signedUpClient(QStringLiteral("Sara"));
    const User me = signUp();
    const QString chat =
        run(service().createChat(ChatKind::group, QStringLiteral("Charla"), QString(), {ana.id()}));
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));

    QStringList typing;
    auto mine = service().typingChannel(chat, [&](const QString& user) { typing.append(user); });
    OtherEnd anaEnd(ana, chat);
    ASSERT_TRUE(anaEnd.joined());
    ASSERT_TRUE(waitUntil([&] { return mine->channel()->state() == RealtimeChannel::State::Joined; }));

    // Mine reach Ana, one per interval.
    EXPECT_TRUE(service().sendTyping(*mine));
    EXPECT_FALSE(service().sendTyping(*mine));
    ASSERT_TRUE(waitUntil([&] { return anaEnd.heard.size() == 1; }));
    EXPECT_EQ(anaEnd.heard, QStringList{me.id});
    *process().clockOffsetMs = std::chrono::milliseconds(ChatService::kTypingInterval).count();
    EXPECT_TRUE(service().sendTyping(*mine));
    ASSERT_TRUE(waitUntil([&] { return anaEnd.heard.size() == 2; }));

    // Ana's reach me, under her own id whatever she claims.
    anaEnd.say(sara.id());
    ASSERT_TRUE(waitUntil([&] { return typing.size() == 1; }));
    EXPECT_EQ(typing, QStringList{ana.id()});

    // Sara is no member: her join is refused and what she sends reaches nobody.
    OtherEnd saraEnd(sara, chat);
    ASSERT_TRUE(waitUntil([&] { return saraEnd.statuses.contains(ChannelStatus::ChannelError); }));
    EXPECT_FALSE(saraEnd.statuses.contains(ChannelStatus::Subscribed));
    saraEnd.say(sara.id());
    anaEnd.say(ana.id());
    ASSERT_TRUE(waitUntil([&] { return typing.size() == 2; }));
    EXPECT_EQ(typing, (QStringList{ana.id(), ana.id()}));
    EXPECT_TRUE(saraEnd.heard.isEmpty());

    // Once Ana left the chat the backend closes her channel: her notices stop.
    serviceSql(QStringLiteral("delete from chat_members where chat_id = '%1' and user_id = '%2'")
                   .arg(chat, ana.id()));
    ASSERT_TRUE(waitUntil([&] { return anaEnd.channel->state() != RealtimeChannel::State::Joined; }));
    anaEnd.say(ana.id());
    // A refused join on her same connection: the server has dealt with her notice by its answer.
    OtherEnd anaAgain(ana, chat);
    ASSERT_TRUE(waitUntil([&] { return anaAgain.statuses.contains(ChannelStatus::ChannelError); }));
    EXPECT_EQ(typing.size(), 2);

    const int before = BackendClient::instance().realtime().channelCount();
    run(service().closeChannel(mine->channel()));
    EXPECT_EQ(BackendClient::instance().realtime().channelCount(), before - 1);
}
