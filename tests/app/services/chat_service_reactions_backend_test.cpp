/*
 * Checks reactions, polls, votes and message views from end to end: what the service writes, what
 * its streams then deliver and what the backend refuses. Most tests use a group with a bot, whose
 * messages stay unencrypted and can be seeded and read with SQL; the last one sends a poll into an
 * encrypted direct chat and reads it from the other side. The service acts for the signed-in user
 * and the clients act for the other members, while serviceSql prepares or inspects rows. Stream
 * results arrive in their own time, so they are read by waiting for a condition and not by taking
 * the first emission.
 */
#include <QJsonArray>

#include "app/models/message_view.h"
#include "app/models/poll_vote.h"
#include "app/models/reaction.h"
#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"

using namespace chat_fixture;
using backend_fixture::Client;
using backend_fixture::failureOf;
using testing_support::waitUntil;

namespace {

// Reduces a task to its error message, with an empty string for success, so one comparison covers
// both outcomes. The task is moved on into failureOf, so the caller cannot await it afterwards.
template <typename T>
QString failureText(QCoro::Task<T>&& task) {
    const auto failure = failureOf(std::move(task));
    return failure ? errorMessage(failure) : QString();
}

// Changes all members of the chat in one statement, which spares the tests from having each
// invited person accept through their own client.
void acceptAll(const QString& chat) {
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
}

// The newest emission of a stream once `done` holds for it.
template <typename T>
T latest(const Stream<T>& stream, const std::function<bool(const T&)>& done) {
    // Each emission overwrites the one before, so an early state that does not satisfy `done` is
    // passed over and does not fail the test.
    std::optional<T> last;
    Subscription sub = stream.listen([&](const T& v) { last = v; });
    // `last` is tested first because there may be no emission yet to hand to `done`. On a timeout
    // the expectation fails, but the function still returns the last value or an empty T, which is
    // why callers check the size before they index the result.
    EXPECT_TRUE(waitUntil([&] { return last && done(*last); }));
    return last.value_or(T());
}

// Reads the row as the signed-in user and builds the Message that the service calls take. The id
// must exist and be visible to that user, because first() needs a non-empty array.
Message messageRow(const QString& id) {
    const QJsonArray rows = run(BackendClient::instance()
                                    .from(QStringLiteral("messages"))
                                    .select()
                                    .eq(QStringLiteral("id"), id)
                                    .execute());
    return Message::fromMap(rows.first().toObject());
}

// The voter is the client passed in, so the row should be sent through that same client. `options`
// holds indexes into the poll's list, starting at 0, and not the option texts.
QJsonObject voteRow(Client& c, const QString& poll, const QString& chat, const QJsonArray& options) {
    return QJsonObject{{QStringLiteral("message_id"), poll},
                       {QStringLiteral("chat_id"), chat},
                       {QStringLiteral("user_id"), c.id()},
                       {QStringLiteral("options"), options}};
}

// Adds the set-up of a group whose messages stay readable in the table, and a way to find the id
// of a message the service has just sent.
class ReactionsTest : public ChatServiceTest {
protected:
    // A group sent in plain (it has a bot) with `count` other members besides me.
    QString plainGroup(std::vector<Client>& members, int count) {
        // The bot must be marked as one before the chat is created, since it is what keeps the
        // group plain. It is not added to `members`, so the tests count it neither as a person nor
        // as a voter.
        auto bot = backend_fixture::signedUpClient(QStringLiteral("Bot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        QStringList ids{bot.id()};
        for (int i = 0; i < count; ++i) {
            // Clients are appended, so members[0] is the first person made here only if the vector
            // came in empty.
            members.push_back(backend_fixture::signedUpClient(QStringLiteral("Miembro %1").arg(i)));
            ids.append(members.back().id());
        }
        run(E2eeService::instance().ensureIdentity());
        const QString chat =
            run(service().createChat(ChatKind::group, QStringLiteral("Votación"), QString(), ids));
        acceptAll(chat);
        return chat;
    }

    // Finds a message by being the latest of its kind, so it has to be called before another one
    // of that kind is sent to the chat.
    QString newestOf(const QString& chat, const QString& kind) {
        return serviceSql(
            QStringLiteral("select id from messages where chat_id = '%1' and kind = '%2' order by "
                           "created_at desc limit 1")
                .arg(chat, kind));
    }
};

}  // namespace

TEST_F(ReactionsTest, OneReactionPerUserThatTheSameEmojiWithdraws) {
    const User me = signUp();
    std::vector<Client> members;
    const QString chat = plainGroup(members, 1);
    // Taken only once plainGroup has finished, because growing the vector could leave the
    // reference dangling.
    Client& ana = members[0];
    const QString text =
        serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, kind, body) values "
                                  "('%1', '%2', 'text', 'hola') returning id")
                       .arg(chat, me.id));
    const Message message = messageRow(text);
    // Ana's reaction stays in place through the whole test, to show that changes to mine leave
    // hers alone.
    run(ana.from(QStringLiteral("reactions"))
            .upsert(QJsonObject{{QStringLiteral("message_id"), text},
                                {QStringLiteral("user_id"), ana.id()},
                                {QStringLiteral("chat_id"), chat},
                                {QStringLiteral("emoji"), QStringLiteral("🎉")}})
            .execute());

    run(service().toggleReaction(message, QStringLiteral("👍"), std::nullopt));
    run(service().toggleReaction(message, QStringLiteral("❤️"), QStringLiteral("👍")));
    // The size alone would not prove the change, since Ana's 🎉 and my earlier 👍 also make two. The
    // wait therefore ends only when my entry shows ❤️.
    auto shown = latest<QList<Reaction>>(service().reactionsStream(chat), [&](const QList<Reaction>& l) {
        return l.size() == 2 && std::any_of(l.begin(), l.end(), [&](const Reaction& r) {
                   return r.userId() == me.id && r.emoji() == QStringLiteral("❤️");
               });
    });
    EXPECT_EQ(shown.size(), 2) << "a second emoji replaces the first";

    run(service().toggleReaction(message, QStringLiteral("❤️"), QStringLiteral("❤️")));
    // The brackets make an empty emoji visible. A withdrawn reaction stays as a row with empty
    // text, which reads "[]", whereas a deleted row would return nothing. The stream leaves such a
    // row out, so it shrinks to one entry.
    EXPECT_EQ(
        serviceSql(
            QStringLiteral("select '[' || emoji || ']' from reactions where user_id = '%1'").arg(me.id)),
        QStringLiteral("[]"));
    shown = latest<QList<Reaction>>(service().reactionsStream(chat),
                                    [](const QList<Reaction>& l) { return l.size() == 1; });
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].userId(), ana.id());

    // The backend keeps reactions to members, to the message's own chat and to one emoji.
    auto outsider = backend_fixture::signedUpClient(QStringLiteral("Sara"));
    // A chat Ana belongs to, so only the row's own chat check stands in the way.
    const QJsonObject args{{QStringLiteral("p_kind"), QStringLiteral("group")},
                           {QStringLiteral("p_title"), QStringLiteral("Otro")},
                           {QStringLiteral("p_description"), QString()},
                           {QStringLiteral("p_members"), QJsonArray()}};
    const QString other = run(ana.backend->rpc(QStringLiteral("create_chat"), args)).toString();
    ASSERT_FALSE(other.isEmpty());
    struct Refused {
        const char* why;
        Client* who;
        QString chatId;
        QString emoji;
    };
    // Each case breaks one rule and keeps the others, so a refusal can be put down to that rule.
    const Refused refused[] = {
        {"not a member", &outsider, chat, QStringLiteral("👍")},
        {"another chat's id", &ana, other, QStringLiteral("👍")},
        {"a text, not an emoji", &ana, chat, QString(40, QLatin1Char('a'))},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        const QJsonObject row{{QStringLiteral("message_id"), text},
                              {QStringLiteral("user_id"), r.who->id()},
                              {QStringLiteral("chat_id"), r.chatId},
                              {QStringLiteral("emoji"), r.emoji}};
        EXPECT_NE(failureText(r.who->from(QStringLiteral("reactions")).upsert(row).execute()), QString());
    }
    // The empty emoji left by my withdrawal is filtered out. Finding only 🎉 shows that the refused
    // writes changed nothing, although two of them were aimed at Ana's own reaction.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select string_agg(emoji, ',') from reactions where message_id = '%1' "
                                  "and emoji <> ''")
                       .arg(text)),
        QStringLiteral("🎉"));
}

// Many members vote at the same moment: every vote counts once, and a new vote replaces the
// voter's earlier one.
TEST_F(ReactionsTest, ConcurrentVotesCountRight) {
    constexpr int kVoters = 8;
    const User me = signUp();
    std::vector<Client> voters;
    const QString chat = plainGroup(voters, kVoters);
    const QStringList options{QStringLiteral("Playa"), QStringLiteral("Monte"), QStringLiteral("Ciudad")};
    // The question is padded with blanks on purpose and must be stored trimmed. The last two
    // arguments are `multiple` and `anonymous`, read back below as false and true.
    run(service().sendPoll(chat, QStringLiteral("  ¿Adónde vamos?  "), options, false, true));
    const QString poll = newestOf(chat, QStringLiteral("poll"));
    EXPECT_EQ(serviceSql(QStringLiteral("select body, meta -> 'options', meta ->> 'multiple', meta ->> "
                                        "'anonymous' from messages where id = '%1'")
                             .arg(poll)),
              QStringLiteral("¿Adónde vamos?|[\"Playa\", \"Monte\", \"Ciudad\"]|false|true"));

    // Voter i chooses option i % 3, all requests in flight together; the first three then change
    // their minds, twice each, also all at once.
    int done = 0;
    // The row and the query live in the coroutine's frame, so they survive the suspension at
    // co_await. The captures and the client are references, so the lambda, the voters and `done`
    // must outlive each call, and the waits below hold the test until then. `done` rises only
    // after execute() returns without throwing, so a refused vote shows up as a timeout.
    auto cast = [&](Client& c, int option) -> QCoro::Task<> {
        const QJsonObject row = voteRow(c, poll, chat, QJsonArray{option});
        auto q = c.from(QStringLiteral("poll_votes")).upsert(row);
        co_await q.execute();
        ++done;
    };
    for (int i = 0; i < kVoters; ++i) launchDetached(cast(voters[i], i % 3));
    ASSERT_TRUE(waitUntil([&] { return done == kVoters; }));
    // The two votes of each voter race, and either may land last. Both leave option 1, which keeps
    // its final count exact whatever the order. Three voters with two votes each add the 6 awaited
    // below.
    for (int i = 0; i < 3; ++i) {
        launchDetached(cast(voters[i], 0));
        launchDetached(cast(voters[i], 2));
    }
    ASSERT_TRUE(waitUntil([&] { return done == kVoters + 6; }));
    // My own vote through the service.
    run(service().vote(messageRow(poll), {1}));

    const auto votes = latest<QList<PollVote>>(
        service().pollVotesStream(chat), [&](const QList<PollVote>& l) { return l.size() == kVoters + 1; });
    ASSERT_EQ(votes.size(), kVoters + 1);
    QMap<int, int> counts;
    QSet<QString> voterIds;
    for (const PollVote& v : votes) {
        ASSERT_EQ(v.options().size(), 1);
        ++counts[v.options()[0]];
        voterIds.insert(v.userId());
    }
    EXPECT_EQ(voterIds.size(), kVoters + 1) << "one row per voter";
    // Voters 3..7 chose 0,1,2,0,1; voters 0..2 ended on 0 or 2 (whichever landed last); me on 1.
    EXPECT_EQ(counts.value(1), 3);
    // Nine votes less the three on option 1 leave six: voters 3, 5 and 6, who chose 0, 2 and 0,
    // and the three who changed their minds.
    EXPECT_EQ(counts.value(0) + counts.value(2), kVoters + 1 - 3);
    // The table is counted as well, so a replaced vote that was still stored would show even if
    // the stream left it out.
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from poll_votes where message_id = '%1'").arg(poll)),
              QString::number(kVoters + 1));
}

TEST_F(ReactionsTest, AVoteHoldsToThePollsOptionsAndRevotingOverwrites) {
    signUp();
    std::vector<Client> members;
    const QString chat = plainGroup(members, 1);
    Client& ana = members[0];
    const QStringList options{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // Both polls offer the indexes 0 to 2 and differ only in `multiple`, so what one refuses for
    // its number of choices the other can accept.
    run(service().sendPoll(chat, QStringLiteral("¿Uno?"), options, false, false));
    const QString single = newestOf(chat, QStringLiteral("poll"));
    run(service().sendPoll(chat, QStringLiteral("¿Varios?"), options, true, false));
    const QString several = newestOf(chat, QStringLiteral("poll"));

    struct Case {
        const char* vote;
        QString poll;
        QJsonArray options;
        bool accepted;
    };
    // An empty list is accepted in the single-choice poll, so the limit there is at most one
    // choice. With three options, 3 and -1 lie just outside the two ends of the valid range.
    // Repeating an index is refused even where several choices are allowed.
    const Case cases[] = {
        {"one choice", single, {2}, true},
        {"no choice", single, {}, true},
        {"two choices where one is allowed", single, {0, 1}, false},
        {"an option the poll lacks", single, {3}, false},
        {"a negative index", single, {-1}, false},
        {"several choices where allowed", several, {0, 2}, true},
        {"the same option twice", several, {1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vote);
        const QJsonObject row = voteRow(ana, c.poll, chat, c.options);
        const QString failure = failureText(ana.from(QStringLiteral("poll_votes")).upsert(row).execute());
        EXPECT_EQ(failure.isEmpty(), c.accepted) << failure.toStdString();
    }

    // My vote with several indexes is one row with the whole list; voting again replaces the
    // list and the time.
    const Message poll = messageRow(several);
    run(service().vote(poll, {0, 1}));
    const QString first = serviceSql(
        QStringLiteral(
            "select options::text || '|' || updated_at from poll_votes where message_id = '%1' and "
            "user_id <> '%2'")
            .arg(several, ana.id()));
    EXPECT_TRUE(first.startsWith(QStringLiteral("{0,1}|"))) << first.toStdString();
    *process().clockOffsetMs = 5000;
    // The clock has been shifted by five seconds before this vote, so an equal timestamp would
    // mean that the row's time was not renewed.
    run(service().vote(poll, {2}));
    const QString second = serviceSql(
        QStringLiteral(
            "select options::text || '|' || updated_at from poll_votes where message_id = '%1' and "
            "user_id <> '%2'")
            .arg(several, ana.id()));
    EXPECT_TRUE(second.startsWith(QStringLiteral("{2}|"))) << second.toStdString();
    // The part after the bar is updated_at. It must differ, because the overwrite has to renew the
    // time and not just the list.
    EXPECT_NE(first.section(QLatin1Char('|'), 1), second.section(QLatin1Char('|'), 1));
}

TEST_F(ReactionsTest, ViewsOfTheChatAreStreamed) {
    const User me = signUp();
    std::vector<Client> members;
    const QString chat = plainGroup(members, 1);
    Client& ana = members[0];
    const QString text =
        serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, kind, body) values "
                                  "('%1', '%2', 'text', 'mira') returning id")
                       .arg(chat, me.id));
    // Ana inserts the view through her own client, so the service can learn of it only from the
    // backend.
    run(ana.from(QStringLiteral("message_views"))
            .insert(QJsonObject{{QStringLiteral("message_id"), text},
                                {QStringLiteral("chat_id"), chat},
                                {QStringLiteral("user_id"), ana.id()}})
            .execute());
    const auto views = latest<QList<MessageView>>(service().viewsStream(chat),
                                                  [](const QList<MessageView>& l) { return l.size() == 1; });
    ASSERT_EQ(views.size(), 1);
    EXPECT_EQ(views[0].messageId(), text);
    EXPECT_EQ(views[0].userId(), ana.id());
}

// In an encrypted chat only the poll message is sealed: the question and the options travel in
// the cipher text, trimmed as in a plain chat.
TEST_F(ReactionsTest, APollInAnEncryptedChatTravelsSealed) {
    // Ana is a peer process here and not a plain client, because the test has to read the sealed
    // poll from the receiving side.
    PeerProcess ana;
    ana.signUp(QStringLiteral("Ana"));
    signUp();
    // My keys are set up before the chat is opened, since the poll sent into it has to be sealed.
    run(E2eeService::instance().ensureIdentity());
    const QString chat = run(service().openDirect(ana.id));
    acceptAll(chat);
    const QStringList options{QStringLiteral("Sí"), QStringLiteral("No")};
    run(service().sendPoll(chat, QStringLiteral("  ¿Cenamos?  "), options, false, false));
    const QString poll = newestOf(chat, QStringLiteral("poll"));
    // The body is null and the meta is an empty object, so neither the question nor the options
    // can be read in the row. The kind stays in clear, and newestOf relies on that to find the
    // poll.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select body is null, meta = '{}', cipher like 's1:%' from messages where "
                                  "id = '%1'")
                       .arg(poll)),
        QStringLiteral("t|t|t"));

    const QJsonArray seen = ana.mustList(QStringLiteral("payloads ") + chat);
    ASSERT_EQ(seen.size(), 1);
    const QJsonObject payload = seen.first().toObject();
    EXPECT_EQ(payload.value(QLatin1String("kind")).toString(), QStringLiteral("poll"));
    // `t` carries the trimmed question, and `x` carries the settings that a plain poll keeps in
    // its meta column.
    EXPECT_EQ(payload.value(QLatin1String("t")).toString(), QStringLiteral("¿Cenamos?"));
    const QJsonObject meta = payload.value(QLatin1String("x")).toObject();
    EXPECT_EQ(meta.value(QLatin1String("options")).toArray(), QJsonArray::fromStringList(options));
    // The default of true makes a missing `multiple` fail here, where a default of false would let
    // it pass unnoticed.
    EXPECT_EQ(meta.value(QLatin1String("multiple")).toBool(true), false);
}
