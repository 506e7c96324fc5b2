/*
 * Checks how the chat service reads messages from a live test backend: backward pages, catch-up
 * after a gap, full history, search, the live stream with its disk copy, and the inbox channel.
 * Rows are mostly written by SQL, so their number, time and order are known, and the results are
 * compared with ids read from the table. Paging and catch-up both continue from a time and an id
 * taken from the last row received. The channel tests rely on changes arriving in the order they
 * were made, and use marker rows or peer processes to know when everything has come.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include "app/services/decrypted_message_cache.h"
#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "app/services/live_channel.h"
#include "platform/backend/backend_client.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"
#include "tests/support/test_support.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

// The signed-in user creates the group through the same call the app's backend offers, with no
// other members; the result is the new chat's id.
QString createGroup(const QString& title) {
    const QJsonObject args{{QStringLiteral("p_kind"), QStringLiteral("group")},
                           {QStringLiteral("p_title"), title},
                           {QStringLiteral("p_members"), QJsonArray()}};
    return run(BackendClient::instance().rpc(QStringLiteral("create_chat"), args)).toString();
}

// `count` rows with bodies prefix1..prefixN; all at one time when `at` is given, else one
// millisecond apart starting `startMs` ago.
void insertRows(const QString& chat, const QString& sender, int count, const QString& prefix,
                const QString& at = {}, int startSecsAgo = 3600) {
    // now() has one value within a statement, so the spacing is exact: with 3600 and 2500 rows,
    // the times run from 3600 seconds ago plus 1 ms to plus 2500 ms, in the order of the number in
    // the body.
    const QString time =
        at.isEmpty()
            ? QStringLiteral("now() - interval '%1 seconds' + g * interval '1 millisecond'").arg(startSecsAgo)
            : QStringLiteral("'%1'::timestamptz").arg(at);
    // The four texts are filled in by one arg call, which does not look for placeholders inside
    // the inserted values; the count follows on its own as %5.
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, body, created_at) select '%1', '%2', "
                       "'%3' || g, %4 from generate_series(1, %5) g")
            .arg(chat, sender, prefix, time)
            .arg(count));
}

// A group of the signed-in user with the given members, every one of them accepted.
QString createGroupWith(const QString& title, const QStringList& members) {
    // The members are invited by the call itself and then accepted by SQL, so no peer has to
    // answer before it can post.
    const QJsonObject args{{QStringLiteral("p_kind"), QStringLiteral("group")},
                           {QStringLiteral("p_title"), title},
                           {QStringLiteral("p_members"), QJsonArray::fromStringList(members)}};
    const QString chat = run(BackendClient::instance().rpc(QStringLiteral("create_chat"), args)).toString();
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
    return chat;
}

// Oldest first, with the id deciding between equal times. The service lists newest first, so tests
// reverse one side before comparing.
QStringList chatIds(const QString& chat) {
    return serviceSql(QStringLiteral("select id from messages where chat_id = '%1' order by created_at, id")
                          .arg(chat))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList idsOf(const QList<Message>& list) {
    QStringList out;
    for (const Message& m : list) out.append(m.id());
    return out;
}

class MessagesTest : public ChatServiceTest {};

}  // namespace

TEST_F(MessagesTest, OlderPagesWalkTheWholeChatOnceAlsoAcrossRowsThatShareOneTime) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Páginas"));
    insertRows(chat, me.id, 90, QStringLiteral("antes "), {}, 7200);
    // A pass of scheduled messages: 150 rows with one timestamp, straddling page boundaries.
    insertRows(chat, me.id, 150, QStringLiteral("programado "),
               QStringLiteral("2026-06-01T10:00:00.123456Z"));
    insertRows(chat, me.id, 40, QStringLiteral("después "), {}, 60);

    // Taken before the paging starts: 90 + 150 + 40 = 280 rows. What is inserted later must not
    // appear in the pages.
    const QStringList all = chatIds(chat);
    ASSERT_EQ(all.size(), 280);

    QList<Message> page = run(service().recentMessages(chat));
    ASSERT_EQ(page.size(), 30);
    QStringList seen = idsOf(page);
    while (true) {
        // New messages keep arriving while the user scrolls back; they belong above, not in the pages.
        insertRows(chat, me.id, 7, QStringLiteral("llega "), {}, 0);
        // The last row of a page is its oldest and becomes the next starting point. The id has to
        // go with the time: 150 rows share one time, and the time alone would either skip the rest
        // of them or return some twice.
        const Message oldest = page.last();
        page = run(service().olderMessages(chat, oldest.createdAt(), oldest.id()));
        if (page.isEmpty()) break;
        EXPECT_LE(page.size(), ChatService::kPageSize);
        // Equal times are allowed, since a page may end in the middle of the rows that share one.
        EXPECT_LE(page.first().createdAt(), oldest.createdAt());
        seen.append(idsOf(page));
    }
    // Every row of the chat as it was, once, newest first.
    QStringList expected = all;
    // Comparing whole lists catches a gap, a repeat and a wrong order at once.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST_F(MessagesTest, MessagesSinceReplaysEveryMissedUndeletedRowOnceOldestFirst) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Al día"));
    insertRows(chat, me.id, 5, QStringLiteral("visto "), {}, 7200);
    // A limit of one returns just the newest row, "visto 5", which stands for the last message
    // this device saw.
    const QList<Message> seenBefore = run(service().recentMessages(chat, 1));
    ASSERT_EQ(seenBefore.size(), 1);
    // Missed: one pass of 70 rows with one time, then 25 more, 10 of them deleted.
    const QString pass = QDateTime::currentDateTimeUtc().addSecs(-1800).toString(Qt::ISODateWithMs);
    // The three batches start 7200, 1800 and 60 seconds ago, so everything missed sorts after the
    // mark whatever the ids are.
    insertRows(chat, me.id, 70, QStringLiteral("perdido "), pass);
    insertRows(chat, me.id, 25, QStringLiteral("tarde "), {}, 60);
    serviceSql(
        QStringLiteral("update messages set deleted = true where chat_id = '%1' and body in "
                       "('tarde 1','tarde 2','tarde 3','tarde 4','tarde 5','tarde 6','tarde 7','tarde 8',"
                       "'tarde 9','tarde 10')")
            .arg(chat));

    QDateTime markTime = seenBefore.first().createdAt();
    QString markId = seenBefore.first().id();
    QStringList replayed;
    // The bound keeps a mark that does not move from looping forever; the counts below would then
    // fail instead.
    for (int round = 0; round < 20; ++round) {
        const QList<QJsonObject> rows = run(service().messagesSince(chat, markTime, markId));
        EXPECT_LE(rows.size(), ChatService::kSincePage);
        if (rows.isEmpty()) break;
        for (const QJsonObject& r : rows) {
            EXPECT_FALSE(r.value(QStringLiteral("deleted")).toBool());
            replayed.append(r.value(QStringLiteral("id")).toString());
        }
        // The last row received becomes the next mark, which works only because the rows come
        // oldest first. With the newest first, the mark would jump past rows not yet fetched.
        const Message last = Message::fromMap(rows.last());
        markTime = last.createdAt();
        markId = last.id();
    }
    // 70 + 25 - 10 deleted = 85. The list size shows that none is missing, and the equal size of
    // the set that none came twice.
    EXPECT_EQ(replayed.size(), 85);
    EXPECT_EQ(QSet<QString>(replayed.begin(), replayed.end()).size(), 85);
}

TEST_F(MessagesTest, AllMessagesReadsPagesOfAThousandOldestFirst) {
    const User me = signUp();
    struct Case {
        int rows;
        int pages;  // requests made
    };
    // 2500 rows take pages of 1000, 1000 and 500, and the short one ends the reading. Exactly 1000
    // rows need a second request, because a full page does not tell whether more follow.
    for (const Case& c : {Case{2500, 3}, Case{1000, 2}}) {
        const QString chat = createGroup(QStringLiteral("Historia"));
        insertRows(chat, me.id, c.rows, QStringLiteral("h "));
        const qsizetype before = sentCount(QStringLiteral("GET /rest/v1/messages"));
        const QList<Message> all = run(service().allMessages(chat));
        EXPECT_EQ(sentCount(QStringLiteral("GET /rest/v1/messages")) - before, c.pages);
        ASSERT_EQ(all.size(), c.rows);
        // The rows are one millisecond apart, so the number in the body gives the order across
        // page borders too.
        EXPECT_EQ(all.first().body(), QStringLiteral("h 1"));
        EXPECT_EQ(all.last().body(), QStringLiteral("h %1").arg(c.rows));
    }
}

TEST_F(MessagesTest, SearchMatchesWildcardsLiterallyAndLeavesOutDeletedSystemAndHiddenRows) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Búsqueda"));
    // The bodies come in pairs where only one holds the literal text: "axb" would match a_b if the
    // underscore were a wildcard, and "1000" would match 100% if the percent sign were.
    const QStringList bodies{QStringLiteral("subrayado a_b"),   QStringLiteral("sin guion axb"),
                             QStringLiteral("todo al 100% ya"), QStringLiteral("todo al 1000 ya"),
                             QStringLiteral("estrella a*b"),    QStringLiteral("estrella acb"),
                             QStringLiteral("barra a\\b"),      QStringLiteral("Canción de Cuna"),
                             QStringLiteral("oculto a_b")};
    QHash<QString, QString> idOf;
    // One request per row gives each its own creation time, which the cases need for their
    // newest-first order.
    for (const QString& body : bodies) {
        const QJsonObject row{{QStringLiteral("chat_id"), chat},
                              {QStringLiteral("sender_id"), me.id},
                              {QStringLiteral("body"), body}};
        const QJsonObject inserted =
            run(BackendClient::instance().from(QStringLiteral("messages")).insert(row).select().single());
        idOf.insert(body, inserted.value(QStringLiteral("id")).toString());
    }
    // Both rows contain "a_b", so the first case fails if system or deleted messages get into the
    // results.
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, kind, body) values ('%1', '%2', "
                       "'system', 'sistema a_b'); insert into messages (chat_id, sender_id, body, deleted) "
                       "values ('%1', '%2', 'borrado a_b', true)")
            .arg(chat, me.id));
    // Newer rows that a "*" read as a wildcard would match: they must not crowd out the one true match.
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, body) select '%1', '%2', 'relleno azb' "
                       "from generate_series(1, 120)")
            .arg(chat, me.id));
    // The hidden row also contains "a_b" and is still on the server; only this set of ids keeps it
    // out.
    service().hiddenIds = QSet<QString>{idOf.value(QStringLiteral("oculto a_b"))};

    struct Case {
        QString query;
        QStringList bodies;    // expected, newest first
        bool allChats = true;  // one character is too short for the search in all chats
    };
    const QList<Case> cases{
        {QStringLiteral("a_b"), {QStringLiteral("subrayado a_b")}},
        {QStringLiteral("_"), {QStringLiteral("subrayado a_b")}, false},
        {QStringLiteral("a*b"), {QStringLiteral("estrella a*b")}},
        {QStringLiteral("*"), {QStringLiteral("estrella a*b")}, false},
        {QStringLiteral("a.b (*)"), {}},
        {QStringLiteral("100"), {QStringLiteral("todo al 1000 ya"), QStringLiteral("todo al 100% ya")}},
        {QStringLiteral("100%"), {QStringLiteral("todo al 100% ya")}},
        {QStringLiteral("%"), {QStringLiteral("todo al 100% ya")}, false},
        {QStringLiteral("a\\b"), {QStringLiteral("barra a\\b")}},
        {QStringLiteral("  "), {}},
        {QStringLiteral("CANCIÓN de"), {QStringLiteral("Canción de Cuna")}},
        {QStringLiteral("cuna"), {QStringLiteral("Canción de Cuna")}},
        {QStringLiteral("nada así"), {}},
    };
    // Each query runs in both searches against the same expected list. For a single character such
    // as "_", the search in one chat still finds its row while the one over all chats must return
    // nothing.
    for (const Case& c : cases) {
        QStringList inChat, global;
        for (const Message& m : run(service().searchInChat(chat, c.query)))
            inChat.append(m.body().value_or(""));
        for (const Message& m : run(service().searchMessages(c.query))) global.append(m.body().value_or(""));
        EXPECT_EQ(inChat, c.bodies) << c.query.toStdString();
        EXPECT_EQ(global, c.allChats ? c.bodies : QStringList()) << c.query.toStdString();
    }
}

TEST_F(MessagesTest, GlobalSearchFindsHeldSealedTextsFoldedButNeverHiddenOnes) {
    const User me = signUp();
    run(E2eeService::instance().ensureIdentity());
    const QString chat = createGroup(QStringLiteral("Sellado"));
    serviceSql(QStringLiteral("update chats set e2ee = true where id = '%1'").arg(chat));
    QStringList ids;
    // The cipher texts are never opened in this test. The server has no readable body for these
    // rows, so a match can come only from the text held on this device.
    for (const QString& cipher :
         {QStringLiteral("g1:c-1"), QStringLiteral("g1:c-2"), QStringLiteral("g1:c-3")}) {
        const QJsonObject row{{QStringLiteral("chat_id"), chat},
                              {QStringLiteral("sender_id"), me.id},
                              {QStringLiteral("cipher"), cipher}};
        ids.append(
            run(BackendClient::instance().from(QStringLiteral("messages")).insert(row).select().single())
                .value(QStringLiteral("id"))
                .toString());
    }
    // Stores the readable text under the message id, as if this device had sent the message.
    run(E2eeService::instance().rememberSent(ids[0],
                                             {{QStringLiteral("t"), QStringLiteral("Mañana en la playa")}}));
    run(E2eeService::instance().rememberSent(ids[1],
                                             {{QStringLiteral("t"), QStringLiteral("MAÑANA oculto")}}));
    // ids[2] was never opened here: it cannot match.
    service().hiddenIds = QSet<QString>{ids[1]};

    // "manana" has neither the tilde nor the capital of "Mañana", so both sides must be folded
    // before they are compared. The second text would match as well, but its id is hidden.
    const QList<Message> found = run(service().searchMessages(QStringLiteral("manana")));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().id(), ids[0]);
    // The result carries the held text as its body, though the server row has only the cipher.
    EXPECT_EQ(found.first().body(), QStringLiteral("Mañana en la playa"));

    // The search inside one chat follows the same rules: it folds the query and leaves out the
    // hidden message.
    const QList<Message> inChat = run(service().searchInChat(chat, QStringLiteral("MAÑANA")));
    ASSERT_EQ(inChat.size(), 1);
    EXPECT_EQ(inChat.first().id(), ids[0]);
}

TEST_F(MessagesTest, TheLiveListIsKeptOnDiskOnceAfterABurstAndPaintsTheNextOpen) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Disco"));
    insertRows(chat, me.id, 40, QStringLiteral("d "));
    QList<QList<Message>> lists;
    Subscription sub =
        service().messagesStream(chat).listen([&](const QList<Message>& l) { lists.append(l); });
    // The first list arrives after the first fetch; the later rows must reach the same
    // subscription without another call.
    ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty(); }));
    EXPECT_EQ(lists.last().size(), 40);
    insertRows(chat, me.id, 3, QStringLiteral("nuevo "), {}, 0);
    ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty() && lists.last().size() == 43; }));
    // Both counts are needed: a pending save has not started yet, and a running one has not
    // finished writing. The file may be read only when both are zero.
    ASSERT_TRUE(waitUntil([] {
        return service().diskSaveTimers.pendingCount() == 0 && service().diskSaveTimers.runningCount() == 0;
    }));
    sub.cancel();

    // Puts a list of two rows in memory that differs from the file, so the next checks can tell
    // which of the two was read.
    service().rememberMessages(chat, lists.first().mid(0, 2));
    const auto disk = run(service().diskMessages(chat));
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->size(), ChatService::kDiskRows);
    // The file holds the newest 30 of the 43 rows, in the same newest-first order as the stream.
    EXPECT_EQ(idsOf(*disk), idsOf(lists.last().mid(0, 30)));
    // The list in memory stays as the conversation handed it over.
    EXPECT_EQ(service().cachedMessages(chat)->size(), 2);

    // A chat without a file gives no value, which is different from an empty list.
    EXPECT_FALSE(run(service().diskMessages(QStringLiteral("sin-archivo"))).has_value());
}

// What the inbox channel handed over, and a way to know that every notice of what was done
// before has come: the channel delivers changes in the order they were made.
struct InboxLog {
    // The callbacks write straight into these fields, so a log has to outlive its channel. Tests
    // declare the log first, which makes the channel the first of the two to be destroyed.
    int changes = 0;
    int reconnects = 0;
    QList<QJsonObject> inserted;

    std::unique_ptr<LiveChannel> watch() {
        return ChatService::instance().watchInbox([this] { ++changes; },
                                                  [this](const QJsonObject& row) { inserted.append(row); },
                                                  [this] { ++reconnects; });
    }
    // A marker row sent after the last action: once it arrived, so did everything before it.
    void settle(const QString& chat, const QString& sender,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        // Shared by all logs in the process, so no two markers have the same body and an older one
        // cannot end a later wait.
        static int n = 0;
        const QString body = QStringLiteral("marca-%1").arg(++n);
        serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, body) values ('%1', '%2', '%3')")
                       .arg(chat, sender, body));
        const auto isMarker = [&](const QJsonObject& r) { return r.value(QStringLiteral("body")) == body; };
        ASSERT_TRUE(waitUntil([&] { return std::any_of(inserted.begin(), inserted.end(), isMarker); }, bound))
            << body.toStdString();
        // Only the marker is taken out, so the rows left are those of the test. Its arrival does
        // not raise the change count either, since an insert is reported through the other
        // callback.
        inserted.removeIf(isMarker);
    }
};

TEST_F(MessagesTest, InboxDeliversNewRowsChangesAndReconnections) {
    PeerProcess other;
    other.signUp(QStringLiteral("Otra"), false);
    const User me = signUp();
    const QString chat = createGroupWith(QStringLiteral("Bandeja"), {other.id});
    InboxLog log;
    auto inbox = log.watch();
    ASSERT_TRUE(waitUntil([&] { return inbox->healthy(); }));
    // The group's own rows may be reported after the join: let them pass first.
    log.settle(chat, me.id);
    log.changes = 0;
    EXPECT_EQ(log.reconnects, 0);

    // The peer returns the ids of what it sent; value(0) gives an empty string if there is none,
    // and the comparison below then fails without reading past the end.
    const QString sent = other.post(chat, 1, QStringLiteral("hola")).value(0);
    ASSERT_TRUE(waitUntil([&] { return log.inserted.size() == 1; }));
    EXPECT_EQ(log.inserted.first().value(QStringLiteral("id")).toString(), sent);
    EXPECT_EQ(log.inserted.first().value(QStringLiteral("body")).toString(), QStringLiteral("hola 1"));
    log.settle(chat, me.id);
    // A new message is reported as a row and never as a change as well. The marker went through
    // first, so a late notice would already be counted here.
    EXPECT_EQ(log.changes, 0);
    log.inserted.clear();

    struct Case {
        const char* what;
        QString sql;
    };
    // The order matters: the edit and the deletion use the same message, so the deletion has to
    // come second.
    const QList<Case> cases{
        {"edición", QStringLiteral("update messages set body = 'editado' where id = '%1'").arg(sent)},
        {"borrado", QStringLiteral("delete from messages where id = '%1'").arg(sent)},
        // Once through the filtered subscription, not again through the unfiltered one.
        {"mi fila",
         QStringLiteral("update chat_members set muted = true where chat_id = '%1' and user_id = '%2'")
             .arg(chat, me.id)},
        {"otro miembro",
         QStringLiteral("update chat_members set muted = true where chat_id = '%1' and user_id = '%2'")
             .arg(chat, other.id)},
    };
    for (const Case& c : cases) {
        log.changes = 0;
        serviceSql(c.sql);
        log.settle(chat, me.id);
        // Checked after the marker has arrived, so it proves exactly one notice: a duplicate would
        // have come before the marker.
        EXPECT_EQ(log.changes, 1) << c.what;
        EXPECT_TRUE(log.inserted.isEmpty()) << c.what;
        log.inserted.clear();
    }

    // Only the socket is closed; the channel object stays. It has to join again by itself and
    // report that once, and the row sent afterwards shows that it delivers again.
    BackendClient::instance().realtime().disconnectSocket();
    ASSERT_TRUE(waitUntil([&] { return log.reconnects == 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return inbox->healthy(); }));
    const QString after = other.post(chat, 1, QStringLiteral("de vuelta")).value(0);
    ASSERT_TRUE(waitUntil([&] { return log.inserted.size() == 1; }));
    EXPECT_EQ(log.inserted.first().value(QStringLiteral("id")).toString(), after);
    EXPECT_EQ(log.reconnects, 1);
    run(inbox->dispose());
}

TEST_F(MessagesTest, AfterACutMessagesSinceReplaysTheMissedMessagesOfEveryChatOnce) {
    PeerProcess ana, bruno;
    ana.signUp(QStringLiteral("Ana"), false);
    bruno.signUp(QStringLiteral("Bruno"), false);
    const User me = signUp();
    const QStringList chats{createGroupWith(QStringLiteral("Uno"), {ana.id}),
                            createGroupWith(QStringLiteral("Dos"), {ana.id, bruno.id}),
                            createGroupWith(QStringLiteral("Tres"), {bruno.id})};
    InboxLog log;
    auto inbox = log.watch();
    ASSERT_TRUE(waitUntil([&] { return inbox->healthy(); }));

    // What this device saw last in every chat: the catch-up starts there.
    ana.post(chats[0], 3, QStringLiteral("antes"));
    ana.post(chats[1], 2, QStringLiteral("antes"));
    bruno.post(chats[1], 2, QStringLiteral("antes"));
    bruno.post(chats[2], 3, QStringLiteral("antes"));
    // 3 + 2 + 2 + 3 = 10 rows. All must be in before the cut, because the marks are taken from
    // them and the later check skips exactly the first ten.
    ASSERT_TRUE(waitUntil([&] { return log.inserted.size() == 10; }));
    // Inserting again under the same chat replaces the earlier row, so each chat ends with the
    // last one delivered. In the second chat, where both peers wrote, that is the last of Bruno's.
    QHash<QString, QJsonObject> mark;
    for (const QJsonObject& row : log.inserted)
        mark.insert(row.value(QStringLiteral("chat_id")).toString(), row);

    BackendClient::instance().realtime().disconnectSocket();
    // Waits for both the socket and the channel to show the cut, so that nothing sent from here on
    // counts as delivered before it.
    ASSERT_TRUE(waitUntil([&] {
        return BackendClient::instance().realtime().state() == SocketState::Closed && !inbox->healthy();
    }));
    // The peers send while this process is cut off; its event loop stands still meanwhile, so the
    // channel cannot be repaired before they are done.
    QHash<QString, QSet<QString>> missed;
    // Collects the ids the peers report for each chat. They are the reference for what was missed,
    // independent of anything this process receives.
    const auto post = [&](PeerProcess& peer, int chat, int count) {
        for (const QString& id : peer.post(chats[chat], count, QStringLiteral("perdido")))
            missed[chats[chat]].insert(id);
    };
    post(ana, 0, 200);
    post(ana, 1, 60);
    post(bruno, 1, 90);
    post(bruno, 2, 150);
    // 200 + 60 + 90 + 150 = 500. As these are sets, the sum also shows that every reported id is
    // different.
    ASSERT_EQ(missed[chats[0]].size() + missed[chats[1]].size() + missed[chats[2]].size(), 500u);

    ASSERT_TRUE(waitUntil([&] { return log.reconnects == 1; }, std::chrono::seconds(60)));
    // The server may still be fanning out the last sends when the channel is back, so some may come
    // live as well (the home screen drops ids it has seen); none of them is a row nobody sent.
    for (const QJsonObject& row : log.inserted.mid(10))
        EXPECT_TRUE(missed[row.value(QStringLiteral("chat_id")).toString()].contains(
            row.value(QStringLiteral("id")).toString()));

    // The replay starts from the marks and not from rows that came live after the reconnection, so
    // each chat must return its full set of missed messages.
    int replayed = 0;
    for (const QString& chat : chats) {
        Message last = Message::fromMap(mark.value(chat));
        QStringList got;
        // Bounded, so a mark that stops moving ends in a failed count and not in an endless loop.
        for (int round = 0; round < 50; ++round) {
            const QList<QJsonObject> rows = run(service().messagesSince(chat, last.createdAt(), last.id()));
            if (rows.isEmpty()) break;
            for (const QJsonObject& r : rows) got.append(r.value(QStringLiteral("id")).toString());
            last = Message::fromMap(rows.last());
        }
        replayed += got.size();
        // The list is compared by size to find repeats and then as a set to find missing or
        // foreign rows; neither check would be enough alone.
        EXPECT_EQ(got.size(), missed[chat].size()) << "repeated rows in " << chat.toStdString();
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()), missed[chat]);
    }
    EXPECT_EQ(replayed, 500);
    run(inbox->dispose());
}

TEST_F(MessagesTest, ALargeChatOpensFromItsFileBeforeTheNetworkAnswersThenSettlesToTheBackendsList) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Diez mil"));
    insertRows(chat, me.id, 10000, QStringLiteral("m "));
    {
        // The server's notices of the bulk insert come for a while; a stream opened meanwhile would
        // keep getting them and put off its disk write.
        InboxLog log;
        auto inbox = log.watch();
        ASSERT_TRUE(waitUntil([&] { return inbox->healthy(); }));
        log.settle(chat, me.id, std::chrono::seconds(120));
        run(inbox->dispose());
    }

    // An earlier visit left the chat's file behind.
    {
        QList<QList<Message>> lists;
        Subscription sub =
            service().messagesStream(chat).listen([&](const QList<Message>& l) { lists.append(l); });
        // A list alone is not enough: the block may end only after the save timers are idle, or
        // there would be no finished file for the second visit.
        ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty(); }));
        ASSERT_TRUE(waitUntil([] {
            return service().diskSaveTimers.pendingCount() == 0 &&
                   service().diskSaveTimers.runningCount() == 0;
        }));
    }
    // Empties the lists in memory, so the next read has to come from the file.
    service().resetCaches();
    // The chat has 10001 rows: the 10000 and the marker that settle added. Leaving out the first
    // 10001 - 30 = 9971 keeps the 30 newest, which is what the file holds.
    const QStringList fileRows = chatIds(chat).mid(10001 - ChatService::kDiskRows);
    // Nothing is listening to the chat now, so these five rows exist on the server but not in the
    // file.
    insertRows(chat, me.id, 5, QStringLiteral("mientras tanto "), {}, 0);

    auto& http = *process().http;
    // With a completer in place, requests wait until it completes, and held counts them from zero.
    // That fixes the order the test is about: the file first, the network after.
    http.hold = Completer<>();
    http.held = 0;
    const qsizetype sentBefore = http.sent.size();
    const auto disk = run(service().diskMessages(chat));
    // No request was sent, so the rows can only have come from the disk.
    EXPECT_EQ(http.sent.size(), sentBefore);
    ASSERT_TRUE(disk.has_value());
    QStringList diskIds = idsOf(*disk);
    std::reverse(diskIds.begin(), diskIds.end());
    EXPECT_EQ(diskIds, fileRows);
    // Reading the file also fills the memory list when there is none. A list already present is
    // left alone, as the earlier disk test shows.
    ASSERT_TRUE(service().cachedMessages(chat).has_value());

    QList<QList<Message>> lists;
    Subscription sub =
        service().messagesStream(chat).listen([&](const QList<Message>& l) { lists.append(l); });
    ASSERT_TRUE(waitUntil([&] { return http.held > 0; }));
    // The stream's request has been sent and is waiting. Until it is answered the stream itself
    // emits nothing; the early picture comes from the cached list.
    EXPECT_TRUE(lists.isEmpty());
    // The completer is copied out and the hold removed before it completes, so requests sent as a
    // result of the answer are not held again.
    Completer<> gate = *http.hold;
    http.hold.reset();
    gate.complete();

    ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty(); }));
    // 10000 + 1 marker + 5 = 10006 rows by now. Skipping all but the last kStreamLimit gives the
    // window the stream should show, here with the five rows the file did not know.
    QStringList newest = chatIds(chat).mid(10006 - ChatService::kStreamLimit);
    std::reverse(newest.begin(), newest.end());
    EXPECT_EQ(idsOf(lists.last()), newest);
    // A live row goes on top, and the oldest one drops out.
    insertRows(chat, me.id, 1, QStringLiteral("en vivo "), {}, 0);
    ASSERT_TRUE(waitUntil([&] { return lists.last().first().body() == QStringLiteral("en vivo 1"); }));
    // One row more makes 10007, so the window moves up by one: its length stays the same, and the
    // oldest row has to leave when the new one arrives.
    newest = chatIds(chat).mid(10007 - ChatService::kStreamLimit);
    std::reverse(newest.begin(), newest.end());
    EXPECT_EQ(idsOf(lists.last()), newest);
    // The file follows the list it settled to.
    ASSERT_TRUE(waitUntil([] {
        return service().diskSaveTimers.pendingCount() == 0 && service().diskSaveTimers.runningCount() == 0;
    }));
    sub.cancel();
    // Read after the saves have finished, so it must hold the top of the final list, live row
    // included, and not the rows of the first visit.
    const auto again = run(service().diskMessages(chat));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(idsOf(*again), newest.mid(0, ChatService::kDiskRows));
}
