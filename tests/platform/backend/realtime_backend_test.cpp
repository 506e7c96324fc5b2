/*
 * Exercises live updates against a real backend: row changes, a table kept as a list, repair after
 * a cut socket, broadcasts and channel removal. Tests sign up fresh users, open a channel, wait
 * until it is subscribed and then write through the ordinary request API, so what arrives on the
 * channel can be compared with what was written. Callbacks run from the event loop and fill local
 * lists, so those lists must outlive the channels that write to them.
 */
#include <gtest/gtest.h>

#include "app/services/live_channel.h"
#include "platform/async/detached.h"
#include "platform/backend/table_stream.h"
#include "tests/platform/backend/backend_fixture.h"

using backend_fixture::Client;
using backend_fixture::signedUpClient;
using testing_support::run;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

// Passes the user's own id as the other party, which gives a chat with oneself; one account is
// then enough to post and receive.
QString savedChat(Client& c) {
    return run(c.backend->rpc(QStringLiteral("get_or_create_direct_chat"),
                              QJsonObject{{QStringLiteral("other"), c.id()}}))
        .toString();
}

// Asks for the inserted row back, since the id is not known to the caller beforehand.
QString post(Client& c, const QString& chat, const QString& body) {
    auto row = run(c.from(QStringLiteral("messages"))
                       .insert(QJsonObject{{QStringLiteral("chat_id"), chat}, {QStringLiteral("body"), body}})
                       .select(QStringLiteral("id"))
                       .single());
    return row.value(QStringLiteral("id")).toString();
}

// Returns false if the channel does not get subscribed in time. The callback stays with the
// channel after this function returns and may run on later status changes, so the flag is shared
// instead of being a captured local.
bool subscribe(RealtimeChannel& channel) {
    auto subscribed = std::make_shared<bool>(false);
    channel.subscribe([subscribed](ChannelStatus s, const QString&) {
        if (s == ChannelStatus::Subscribed) *subscribed = true;
    });
    return waitUntil([&] { return *subscribed; });
}

// The token and its expiry are read at each call, so a refreshed session is seen at once. The
// lambdas hold a plain pointer: the client must outlive whatever keeps this session.
KeeperSession sessionOf(BackendClient* client) {
    return KeeperSession{[client]() -> std::optional<qint64> { return client->auth().expiresAt(); },
                         [client] { return client->auth().accessToken(); },
                         [client]() -> QCoro::Task<> { co_await client->auth().refreshSession(); }};
}

class RealtimeBackendTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BACKEND(); }
};

TEST_F(RealtimeBackendTest, ChangesReachOnlyReadersAndMatchingFilters) {
    Client a = signedUpClient();
    Client b = signedUpClient();
    const QString chatA = savedChat(a), chatB = savedChat(b);
    QStringList seenByA, seenByB, seenByAFiltered;
    auto body = [](const RealtimeChange& c) { return c.newRecord.value(QStringLiteral("body")).toString(); };
    auto chA = a.backend->realtime().channel(QStringLiteral("inbox:") + a.id());
    // Two handlers on one channel: the first has no filter, so what it receives depends on the
    // server's read rules, and the second also narrows by chat.
    chA->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"), {},
                           [&](const RealtimeChange& c) { seenByA << body(c); })
        .onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"),
                           QStringLiteral("chat_id=eq.") + chatA,
                           [&](const RealtimeChange& c) { seenByAFiltered << body(c); });
    auto chB = b.backend->realtime().channel(QStringLiteral("inbox:") + b.id());
    chB->onPostgresChanges(QStringLiteral("*"), QStringLiteral("messages"), {},
                           [&](const RealtimeChange& c) { seenByB << body(c); });
    // Both channels must be subscribed before the posts, or an insert could pass unseen and the
    // wait below would fail.
    ASSERT_TRUE(subscribe(*chA));
    ASSERT_TRUE(subscribe(*chB));

    post(a, chatA, QStringLiteral("solo para A"));
    post(b, chatB, QStringLiteral("solo para B"));
    ASSERT_TRUE(waitUntil([&] { return seenByA.size() == 1 && seenByB.size() == 1; }));
    waitUntil([] { return false; }, 500ms);  // time for a wrong delivery to arrive
    EXPECT_EQ(seenByA, QStringList{QStringLiteral("solo para A")});
    // The wait above does not cover this list; the pause after it gives the filtered handler time
    // as well.
    EXPECT_EQ(seenByAFiltered, QStringList{QStringLiteral("solo para A")});
    EXPECT_EQ(seenByB, QStringList{QStringLiteral("solo para B")});
}

TEST_F(RealtimeBackendTest, TableStreamEmitsTheWholeListAfterEveryChange) {
    Client a = signedUpClient();
    const QString chat = savedChat(a);
    const QString message = post(a, chat, QStringLiteral("con reacciones"));
    // The values fill the struct by position, so a field added or moved there shifts the meaning
    // of the ones here.
    TableWatch watch{QStringLiteral("reactions"),
                     {QStringLiteral("message_id"), QStringLiteral("user_id")},
                     QStringLiteral("chat_id"),
                     chat,
                     QStringLiteral("updated_at"),
                     false,
                     100};
    // Declared before the stream and its subscription, so it is destroyed after them and the
    // callback never writes to a dead list.
    QList<QList<QJsonObject>> lists;
    auto stream = liveTable(*a.backend, watch);
    auto sub = stream.listen([&](const QList<QJsonObject>& rows) { lists << rows; },
                             [](std::exception_ptr e) { ADD_FAILURE() << qPrintable(errorMessage(e)); });
    // The first list comes without any change and shows the starting state. It also makes
    // lists.last() valid for the checks that follow.
    ASSERT_TRUE(waitUntil([&] { return lists.size() == 1; }));
    EXPECT_TRUE(lists.last().isEmpty());
    // Looks at the newest list alone, so it does not matter if one change produces more than one
    // list.
    auto emojiIs = [&](const QString& emoji) {
        return lists.last().size() == 1 &&
               lists.last().first().value(QStringLiteral("emoji")).toString() == emoji;
    };

    run(a.from(QStringLiteral("reactions"))
            .insert(QJsonObject{{QStringLiteral("message_id"), message},
                                {QStringLiteral("chat_id"), chat},
                                {QStringLiteral("emoji"), QStringLiteral("👍")}})
            .execute());
    ASSERT_TRUE(waitUntil([&] { return emojiIs(QStringLiteral("👍")); }));
    // The row keeps its key and changes its emoji, so the list must still hold one row, not two.
    // The wait before this step ensures that the insert was seen on its own.
    run(a.from(QStringLiteral("reactions"))
            .update(QJsonObject{{QStringLiteral("emoji"), QStringLiteral("🔥")}})
            .eq(QStringLiteral("message_id"), message)
            .execute());
    ASSERT_TRUE(waitUntil([&] { return emojiIs(QStringLiteral("🔥")); }));
    run(a.from(QStringLiteral("reactions")).remove().eq(QStringLiteral("message_id"), message).execute());
    ASSERT_TRUE(waitUntil([&] { return lists.last().isEmpty(); }));
}

TEST_F(RealtimeBackendTest, LiveChannelRepairsAfterTheSocketIsCut) {
    Client a = signedUpClient();
    const QString chat = savedChat(a);
    BackendClient* client = a.backend.get();
    // Declared before the live channel that uses it, and so destroyed after it.
    RealtimeKeeper keeper(sessionOf(client), client->realtime());
    QList<bool> ready;
    QStringList bodies;
    LiveChannel live(
        QStringLiteral("bandeja en tiempo real"),
        [&] {
            // Builds a channel with its handler already attached, so a replacement channel
            // delivers messages without further setup.
            auto ch = client->realtime().channel(QStringLiteral("inbox:") + a.id());
            ch->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("messages"), {},
                                  [&](const RealtimeChange& c) {
                                      bodies << c.newRecord.value(QStringLiteral("body")).toString();
                                  });
            return ch;
        },
        [&](bool again) { ready << again; }, keeper);
    live.start();
    // The first ready call reports false, for a first connection; the one after the cut reports
    // true, for a return.
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
    EXPECT_TRUE(live.healthy());

    client->realtime().closeSocket(4000, QStringLiteral("corte de prueba"));
    // Repair may report ready more than once, so the test asks for at least two calls and then
    // compares the first and the last.
    ASSERT_TRUE(waitUntil([&] { return ready.size() >= 2; }, 30s));
    EXPECT_EQ(ready.first(), false);
    EXPECT_EQ(ready.last(), true);
    EXPECT_TRUE(waitUntil([&] { return live.healthy(); }));

    // Written after the cut, so it can arrive only through the repaired channel.
    post(a, chat, QStringLiteral("después del corte"));
    EXPECT_TRUE(waitUntil([&] { return bodies.contains(QStringLiteral("después del corte")); }));
    // Waits for the shutdown while the client, the keeper and the captured lists still exist.
    run(live.dispose());
}

TEST_F(RealtimeBackendTest, TypingBroadcastWithAckIsConfirmedAndDelivered) {
    Client a = signedUpClient();
    const QString chat = savedChat(a);
    // Receiving its own broadcasts lets one client play both sides; the acknowledgement gives the
    // send a result to check.
    auto sender = a.backend->realtime().channel(QStringLiteral("typing:") + chat,
                                                {.broadcastSelf = true, .broadcastAck = true});
    QStringList typists;
    sender->onBroadcast(QStringLiteral("typing"), [&](const QJsonObject& p) {
        typists << p.value(QStringLiteral("user_id")).toString();
    });
    ASSERT_TRUE(subscribe(*sender));
    auto sending =
        sender->sendBroadcast(QStringLiteral("typing"), QJsonObject{{QStringLiteral("user_id"), a.id()}});
    EXPECT_TRUE(run(std::move(sending)));
    // Confirmation and delivery are separate, so the message may still be on its way when the send
    // has finished.
    EXPECT_TRUE(waitUntil([&] { return typists == QStringList{a.id()}; }));
}

// The leave waits for the server's reply; the client may be destroyed meanwhile, which completes
// the wait, and the removal must then end without touching the client.
TEST_F(RealtimeBackendTest, RemovingAChannelEndsQuietlyWhenTheClientGoesFirst) {
    Client a = signedUpClient();
    auto channel = a.backend->realtime().channel(QStringLiteral("leaving"));
    ASSERT_TRUE(subscribe(*channel));
    auto removed = std::make_shared<bool>(false);
    // The lambda captures nothing: the task and the flag are parameters, so the coroutine frame
    // owns them for as long as the removal takes.
    auto remove = [](QCoro::Task<> removal, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await removal;
        *done = true;
    };
    launchDetached(remove(a.backend->realtime().removeChannel(channel), removed));
    // The event loop does not run between the launch and this line, so the server's reply cannot
    // have been handled yet and the removal is still waiting.
    a.backend.reset();
    EXPECT_TRUE(waitUntil([&] { return *removed; }));
    // The test's own shared pointer keeps the channel alive, so its state can be read after the
    // client is gone.
    EXPECT_EQ(channel->state(), RealtimeChannel::State::Closed);
}

}  // namespace
