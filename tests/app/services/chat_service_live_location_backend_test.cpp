/*
 * Sends fixed and live places through the chat service and checks what becomes of them in the
 * database rows, in the live stream and at a second device run as a separate process. A live share
 * is a message plus a row in live_locations: the message announces it, and updates and the stop
 * change only the row. In a sealed chat the message payload carries the key that opens the row, so
 * whoever has opened the message can follow the moves. The tests share one process-wide service,
 * and keys and memberships have to be ready before the first place is sent.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include "app/services/chat_service.h"
#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"

using namespace chat_fixture;
using backend_fixture::failureOf;
using testing_support::waitUntil;

namespace {

// 900 seconds. The check on the stored end asks for more than 14 minutes, which leaves a minute
// for the test to run.
constexpr std::chrono::seconds kQuarterHour{900};

// Sets the memberships directly, so a test can send at once without every member having to accept
// from its own client.
void acceptAll(const QString& chat) {
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
}

// The sentence of a failed task, empty when it succeeded.
template <typename T>
QString failureText(QCoro::Task<T>&& task) {
    // The task is used up by this, so each check needs a fresh call. Success comes back as an
    // empty failure, which is told apart from an error with its text.
    const auto failure = failureOf(std::move(task));
    return failure ? errorMessage(failure) : QString();
}

// Fits statements with a single id. Those that need more values call serviceSql and fill them in
// themselves.
QString sqlOf(const QString& select, const QString& id) {
    return serviceSql(select.arg(id));
}

class LiveLocationTest : public ChatServiceTest {
protected:
    // A group with a bot: the one kind of chat that is sent in plain.
    QString plainChat() {
        // The client lives only in this function, but the account stays in the backend and remains
        // a member of the group.
        auto bot = backend_fixture::signedUpClient(QStringLiteral("Bot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        // The identity is in place before the chat is made, so the chat is plain because of the
        // bot and not for lack of keys.
        run(E2eeService::instance().ensureIdentity());
        const QString chat =
            run(service().createChat(ChatKind::group, QStringLiteral("Excursión"), QString(), {bot.id()}));
        acceptAll(chat);
        return chat;
    }

    // The newest list of the chat's live locations once `done` holds for it.
    static QList<LiveLocation> streamUntil(const QString& chat,
                                           const std::function<bool(const QList<LiveLocation>&)>& done) {
        // Each call subscribes anew and so begins with the list as it stands, then follows changes
        // until `done` holds. The subscription ends on return.
        std::optional<QList<LiveLocation>> last;
        Subscription sub = ChatService::instance().liveLocationsStream(chat).listen(
            [&](const QList<LiveLocation>& l) { last = l; });
        // If the wait runs out with nothing received, the empty list returned below would satisfy
        // a caller that expects an empty one. This check is what makes such a test fail.
        EXPECT_TRUE(waitUntil([&] { return last && done(*last); }));
        return last.value_or(QList<LiveLocation>());
    }
};

}  // namespace

TEST_F(LiveLocationTest, PlainChatWritesCoordinatesAndTheLiveRowMovesAndEnds) {
    const User me = signUp();
    const QString chat = plainChat();

    // Without a duration the place is fixed: its coordinates go into the message meta, there is no
    // live_until and no row in live_locations.
    const QString single = run(service().sendLocation(chat, std::nullopt, 40.4168, -3.7038, 12.5));
    EXPECT_EQ(sqlOf(QStringLiteral("select meta ->> 'lat', meta ->> 'lng', meta ->> 'accuracy', meta ? "
                                   "'live_until', body is null from messages where id = '%1'"),
                    single),
              QStringLiteral("40.4168|-3.7038|12.5|f|t"));
    EXPECT_EQ(sqlOf(QStringLiteral("select count(*) from live_locations where message_id = '%1'"), single),
              QStringLiteral("0"));

    const QString live = run(service().sendLocation(chat, kQuarterHour, 40.0, -3.0, 5.0));
    // The end is written twice, in the message meta and in the live row, and both must name the
    // same moment. The row holds the clear coordinates and no cipher.
    EXPECT_EQ(
        sqlOf(QStringLiteral("select (meta ->> 'live_until')::timestamptz = l.live_until, l.lat, l.lng, "
                             "l.cipher is null, l.live_until > now() + interval '14 minutes' from "
                             "messages m join live_locations l on l.message_id = m.id where m.id = '%1'"),
              live),
        QStringLiteral("t|40|-3|t|t"));

    run(service().updateLiveLocation(live, 41.5, -2.5, 3.0));
    // The wait looks for the new latitude and not just for one entry, because the first list may
    // still show 40.0.
    auto shown =
        streamUntil(chat, [](const QList<LiveLocation>& l) { return l.size() == 1 && l[0].lat() == 41.5; });
    // Fatal if it fails, as the checks below index the list.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].messageId(), live);
    EXPECT_EQ(shown[0].userId(), me.id);
    EXPECT_EQ(shown[0].lng(), -2.5);
    EXPECT_TRUE(shown[0].isLive());

    // Stopping only moves the end: the last place stays.
    run(service().stopLiveLocation(live));
    EXPECT_EQ(
        sqlOf(QStringLiteral("select live_until <= now(), lat, lng from live_locations where message_id "
                             "= '%1'"),
              live),
        QStringLiteral("t|41.5|-2.5"));

    // A row without coordinates is not shown.
    serviceSql(QStringLiteral("update live_locations set lat = null where message_id = '%1'").arg(live));
    // The row is still there, but without its latitude the stream leaves it out instead of showing
    // it at zero.
    EXPECT_TRUE(streamUntil(chat, [](const QList<LiveLocation>& l) { return l.isEmpty(); }).isEmpty());

    // Someone who left the chat no longer moves its place.
    serviceSql(QStringLiteral("update live_locations set lat = 1 where message_id = '%1'").arg(live));
    serviceSql(
        QStringLiteral("delete from chat_members where chat_id = '%1' and user_id = '%2'").arg(chat, me.id));
    // The update reports no failure and changes nothing. The latitude was set to 1 beforehand, so
    // a write of 9 would show in the next check.
    EXPECT_EQ(failureText(service().updateLiveLocation(live, 9.0, 9.0, 9.0)), QString());
    EXPECT_EQ(sqlOf(QStringLiteral("select lat from live_locations where message_id = '%1'"), live),
              QStringLiteral("1"));
}

// The acceptance path: the other device opens the place, sees it move and sees it end, while the
// backend holds only cipher texts.
TEST_F(LiveLocationTest, EncryptedDirectChatCarriesTheLivePlaceSealedToThePeer) {
    PeerProcess ana;
    ana.signUp(QStringLiteral("Ana"));
    signUp();
    // The keys on this side have to exist before the chat is opened and the first place is sealed
    // in it.
    run(E2eeService::instance().ensureIdentity());
    const QString chat = run(service().openDirect(ana.id));
    acceptAll(chat);

    const QString id = run(service().sendLocation(chat, kQuarterHour, 40.4168, -3.7038, 12.5));
    // The message shows only its kind and a cipher: no body, and a meta without coordinates or
    // end.
    EXPECT_EQ(
        sqlOf(QStringLiteral("select body is null, meta = '{}', cipher like 's1:%' from messages where id "
                             "= '%1'"),
              id),
        QStringLiteral("t|t|t"));
    // In the live row the three numbers are null and the cipher holds them. The end stays
    // readable, so the share can run out without anyone opening it.
    EXPECT_EQ(
        sqlOf(QStringLiteral("select lat is null and lng is null and accuracy is null, cipher is not null, "
                             "live_until > now() from live_locations where message_id = '%1'"),
              id),
        QStringLiteral("t|t|t"));
    const auto payload = E2eeService::instance().cached(id);
    ASSERT_TRUE(payload.has_value());
    // The sealed part of the message carries the end and, under `lk`, the key for the live row.
    // That key is what the peer needs to follow later moves.
    const QJsonObject meta = payload->value(QLatin1String("x")).toObject();
    EXPECT_TRUE(meta.value(QLatin1String("live_until")).isString());
    EXPECT_TRUE(meta.value(QLatin1String("lk")).isString());

    // Asks the peer afresh on each call, so each result shows what it can open at that moment.
    auto peerSees = [&] {
        const QJsonArray lives = ana.mustList(QStringLiteral("lives ") + chat);
        EXPECT_EQ(lives.size(), 1);
        return lives.first().toObject();
    };
    QJsonObject seen = peerSees();
    EXPECT_TRUE(seen.value(QLatin1String("sealed")).toBool());
    EXPECT_EQ(seen.value(QLatin1String("lat")).toDouble(), 40.4168);
    EXPECT_EQ(seen.value(QLatin1String("lng")).toDouble(), -3.7038);
    EXPECT_EQ(seen.value(QLatin1String("accuracy")).toDouble(), 12.5);

    // Only the live row gets a new cipher. The peer opens it with the key it already had from the
    // message, so no second message is needed.
    run(service().updateLiveLocation(id, 40.5, -3.6, 8.0));
    seen = peerSees();
    EXPECT_EQ(seen.value(QLatin1String("lat")).toDouble(), 40.5);
    EXPECT_EQ(seen.value(QLatin1String("lng")).toDouble(), -3.6);
    EXPECT_EQ(
        sqlOf(QStringLiteral("select lat is null and lng is null, cipher is not null from live_locations "
                             "where message_id = '%1'"),
              id),
        QStringLiteral("t|t"));

    // This device opens its own row; a cipher under another key is left out.
    const auto mine =
        streamUntil(chat, [](const QList<LiveLocation>& l) { return l.size() == 1 && l[0].lat() == 40.5; });
    ASSERT_EQ(mine.size(), 1);

    run(service().stopLiveLocation(id));
    seen = peerSees();
    // The end must now lie at or before the present. The five seconds allow for clocks that differ
    // a little.
    EXPECT_LE(QDateTime::fromString(seen.value(QLatin1String("live_until")).toString(), Qt::ISODateWithMs),
              QDateTime::currentDateTime().addSecs(5));
    EXPECT_EQ(seen.value(QLatin1String("lat")).toDouble(), 40.5) << "the last place stays";

    // Sealed in the right format but under a key that nobody keeps, so opening fails because of
    // the key and not because of a malformed text.
    const QString foreign = run(E2eeCore::sealWithKey(
        QJsonObject{
            {QStringLiteral("lat"), 1.0}, {QStringLiteral("lng"), 1.0}, {QStringLiteral("accuracy"), 1.0}},
        run(E2eeCore::newKey())));
    serviceSql(
        QStringLiteral("update live_locations set cipher = '%1' where message_id = '%2'").arg(foreign, id));
    EXPECT_TRUE(streamUntil(chat, [](const QList<LiveLocation>& l) { return l.isEmpty(); }).isEmpty());

    // Another member's share shows once its message was opened here, at the next change.
    const QString key = run(E2eeCore::newKey());
    const QString theirs = run(E2eeCore::sealWithKey(
        QJsonObject{
            {QStringLiteral("lat"), 7.0}, {QStringLiteral("lng"), 8.0}, {QStringLiteral("accuracy"), 9.0}},
        key));
    // This message cipher cannot be opened here, so the live key inside it stays unknown for now.
    const QString other =
        serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, kind, cipher) values "
                                  "('%1', '%2', 'location', 's1:3:x') returning id")
                       .arg(chat, ana.id));
    serviceSql(
        QStringLiteral("insert into live_locations (message_id, chat_id, user_id, cipher, live_until) values "
                       "('%1', '%2', '%3', '%4', now() + interval '1 hour')")
            .arg(other, chat, ana.id, theirs));
    {
        // One subscription is kept open across both states, since the point is that the same
        // listener first leaves the share out and then shows it.
        std::optional<QList<LiveLocation>> last;
        Subscription sub =
            service().liveLocationsStream(chat).listen([&](const QList<LiveLocation>& l) { last = l; });
        ASSERT_TRUE(waitUntil([&] { return last.has_value(); }));
        EXPECT_TRUE(last->isEmpty());
        const QJsonObject opened{{QStringLiteral("x"), QJsonObject{{QStringLiteral("lk"), key}}}};
        // Puts the payload with its `lk` into the local cache, with the same effect as having
        // opened the message.
        run(E2eeService::instance().rememberSent(other, opened));
        // Learning the key does not touch the table. Moving updated_at produces the change that
        // makes the stream go over the row again.
        serviceSql(QStringLiteral("update live_locations set updated_at = now() where message_id = '%1'")
                       .arg(other));
        ASSERT_TRUE(waitUntil([&] { return last->size() == 1; }));
        EXPECT_EQ(last->first().messageId(), other);
        EXPECT_EQ(last->first().lat(), 7.0);
        EXPECT_EQ(last->first().userId(), ana.id);
    }

    // Every share has a key of its own.
    const QString second = run(service().sendLocation(chat, kQuarterHour, 1.0, 2.0, 3.0));
    // Checked first because a missing key would also differ from the other one and let the
    // comparison below pass.
    ASSERT_TRUE(service()._liveKey(second).has_value());
    EXPECT_NE(service()._liveKey(second), service()._liveKey(id));

    // A fixed place in the sealed chat has no live row.
    const QString fixed = run(service().sendLocation(chat, std::nullopt, 1.0, 2.0, 3.0));
    EXPECT_EQ(sqlOf(QStringLiteral("select count(*) from live_locations where message_id = '%1'"), fixed),
              QStringLiteral("0"));
    // A fixed place never moves, so its payload has no key either.
    EXPECT_FALSE(service()._liveKey(fixed).has_value());
}

// Without the live key on this device an update never falls back to clear text where the chat
// is sealed or the row already was: the share ends and the user hears why.
TEST_F(LiveLocationTest, AnUpdateWithoutTheKeyEndsTheShareUnlessTheChatIsReallyPlain) {
    // The two flags are set apart from each other, because either one alone must be enough to stop
    // a clear update.
    struct Case {
        const char* name;
        bool chatSealed;
        bool rowSealed;
        bool updated;  // in clear
    };
    // Of the four combinations only the last, with neither chat nor row sealed, may write
    // coordinates in clear.
    const Case cases[] = {
        {"chat and row sealed", true, true, false},
        {"sealed chat, row not yet sealed", true, false, false},
        {"row sealed, chat plain now", false, true, false},
        {"plain chat", false, false, true},
    };
    const User me = signUp();
    const QString chat = plainChat();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serviceSql(QStringLiteral("update chats set e2ee = %1 where id = '%2'")
                       .arg(c.chatSealed ? "true" : "false", chat));
        // Drops the encrypted chats known from the round before and loads the list again, so the
        // service goes by the flag just set.
        service().e2eeChatIds = QSet<QString>();
        run(service().myChats());
        // A message and live row as another device of mine left them: no key here.
        const QString id = serviceSql(
            QStringLiteral("insert into messages (chat_id, sender_id, kind, cipher) values ('%1', '%2', "
                           "'location', 's1:3:otro') returning id")
                .arg(chat, me.id));
        // The cipher is filled in without quotes around %4, so the value has to bring its own:
        // 'sellado' comes with them, and null stays a real SQL null.
        serviceSql(
            QStringLiteral("insert into live_locations (message_id, chat_id, user_id, cipher, live_until) "
                           "values ('%1', '%2', '%3', %4, now() + interval '1 hour')")
                .arg(id, chat, me.id, c.rowSealed ? "'sellado'" : "null"));

        const QString failure = failureText(service().updateLiveLocation(id, 40.0, -3.0, 5.0));
        // A latitude that is null reads as '-'. So "40|f" means written and still running, and
        // "-|t" means nothing written and the share ended.
        const QString row = sqlOf(
            QStringLiteral("select coalesce(lat::text, '-'), live_until <= now() from live_locations where "
                           "message_id = '%1'"),
            id);
        if (c.updated) {
            EXPECT_EQ(failure, QString());
            EXPECT_EQ(row, QStringLiteral("40|f"));
        } else {
            // The update fails with a sentence for the user, but only after the share was ended,
            // so others do not go on seeing a place that no longer moves.
            EXPECT_EQ(failure, ChatService::kLiveKeyMissingSentence);
            EXPECT_EQ(row, QStringLiteral("-|t"));
        }
    }
    // The backend refuses clear coordinates on a sealed row whatever the chat's flag says.
    serviceSql(QStringLiteral("update chats set e2ee = false where id = '%1'").arg(chat));
    // Two rounds left a sealed row, the first and the third. Either will do, since the chat is
    // plain again by now.
    const QString id =
        serviceSql(QStringLiteral("select message_id from live_locations where cipher = 'sellado' "
                                  "and chat_id = '%1' limit 1")
                       .arg(chat));
    const QJsonObject plain{{QStringLiteral("lat"), 1.0}, {QStringLiteral("lng"), 1.0}};
    // Written straight to the table as the row's owner, so neither the service nor a missing right
    // over the row explains the refusal.
    EXPECT_FALSE(failureText(BackendClient::instance()
                                 .from(QStringLiteral("live_locations"))
                                 .update(plain)
                                 .eq(QStringLiteral("message_id"), id)
                                 .execute())
                     .isEmpty());
    EXPECT_EQ(sqlOf(QStringLiteral("select lat is null from live_locations where message_id = '%1'"), id),
              QStringLiteral("t"));
}
