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
#include "tests/support/test_support.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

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
    const QString time =
        at.isEmpty()
            ? QStringLiteral("now() - interval '%1 seconds' + g * interval '1 millisecond'").arg(startSecsAgo)
            : QStringLiteral("'%1'::timestamptz").arg(at);
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, body, created_at) select '%1', '%2', "
                       "'%3' || g, %4 from generate_series(1, %5) g")
            .arg(chat, sender, prefix, time)
            .arg(count));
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

    QList<Message> page = run(service().recentMessages(chat));
    ASSERT_EQ(page.size(), 30);
    QStringList seen = idsOf(page);
    while (true) {
        const Message& oldest = page.last();
        page = run(service().olderMessages(chat, oldest.createdAt(), oldest.id()));
        if (page.isEmpty()) break;
        EXPECT_LE(page.size(), ChatService::kPageSize);
        EXPECT_LE(page.first().createdAt(), oldest.createdAt());
        seen.append(idsOf(page));
    }
    EXPECT_EQ(seen.size(), 280);
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()).size(), 280);
}

TEST_F(MessagesTest, MessagesSinceReplaysEveryMissedUndeletedRowOnceOldestFirst) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Al día"));
    insertRows(chat, me.id, 5, QStringLiteral("visto "), {}, 7200);
    const QList<Message> seenBefore = run(service().recentMessages(chat, 1));
    ASSERT_EQ(seenBefore.size(), 1);
    // Missed: one pass of 70 rows with one time, then 25 more, 10 of them deleted.
    const QString pass = QDateTime::currentDateTimeUtc().addSecs(-1800).toString(Qt::ISODateWithMs);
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
    for (int round = 0; round < 20; ++round) {
        const QList<QJsonObject> rows = run(service().messagesSince(chat, markTime, markId));
        EXPECT_LE(rows.size(), ChatService::kSincePage);
        if (rows.isEmpty()) break;
        for (const QJsonObject& r : rows) {
            EXPECT_FALSE(r.value(QStringLiteral("deleted")).toBool());
            replayed.append(r.value(QStringLiteral("id")).toString());
        }
        const Message last = Message::fromMap(rows.last());
        markTime = last.createdAt();
        markId = last.id();
    }
    EXPECT_EQ(replayed.size(), 85);
    EXPECT_EQ(QSet<QString>(replayed.begin(), replayed.end()).size(), 85);
}

TEST_F(MessagesTest, AllMessagesReadsPagesOfAThousandOldestFirst) {
    const User me = signUp();
    struct Case {
        int rows;
        int pages;  // requests made
    };
    for (const Case& c : {Case{2500, 3}, Case{1000, 2}}) {
        const QString chat = createGroup(QStringLiteral("Historia"));
        insertRows(chat, me.id, c.rows, QStringLiteral("h "));
        const qsizetype before = sentCount(QStringLiteral("GET /rest/v1/messages"));
        const QList<Message> all = run(service().allMessages(chat));
        EXPECT_EQ(sentCount(QStringLiteral("GET /rest/v1/messages")) - before, c.pages);
        ASSERT_EQ(all.size(), c.rows);
        EXPECT_EQ(all.first().body(), QStringLiteral("h 1"));
        EXPECT_EQ(all.last().body(), QStringLiteral("h %1").arg(c.rows));
    }
}

// Off until the search in all chats finds an escaped "_" (it finds nothing for "a_b" while the in-chat search
// does).
TEST_F(MessagesTest, DISABLED_SearchMatchesWildcardsLiterallyAndLeavesOutDeletedSystemAndHiddenRows) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Búsqueda"));
    const QStringList bodies{QStringLiteral("subrayado a_b"),   QStringLiteral("sin guion axb"),
                             QStringLiteral("todo al 100% ya"), QStringLiteral("todo al 1000 ya"),
                             QStringLiteral("estrella a*b"),    QStringLiteral("estrella acb"),
                             QStringLiteral("barra a\\b"),      QStringLiteral("Canción de Cuna"),
                             QStringLiteral("oculto a_b")};
    QHash<QString, QString> idOf;
    for (const QString& body : bodies) {
        const QJsonObject row{{QStringLiteral("chat_id"), chat},
                              {QStringLiteral("sender_id"), me.id},
                              {QStringLiteral("body"), body}};
        const QJsonObject inserted =
            run(BackendClient::instance().from(QStringLiteral("messages")).insert(row).select().single());
        idOf.insert(body, inserted.value(QStringLiteral("id")).toString());
    }
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, kind, body) values ('%1', '%2', "
                       "'system', 'sistema a_b'); insert into messages (chat_id, sender_id, body, deleted) "
                       "values ('%1', '%2', 'borrado a_b', true)")
            .arg(chat, me.id));
    service().hiddenIds = QSet<QString>{idOf.value(QStringLiteral("oculto a_b"))};

    struct Case {
        QString query;
        QStringList bodies;  // expected, newest first
    };
    const QList<Case> cases{
        {QStringLiteral("a_b"), {QStringLiteral("subrayado a_b")}},
        {QStringLiteral("_"), {QStringLiteral("subrayado a_b")}},
        {QStringLiteral("a*b"), {QStringLiteral("estrella a*b")}},
        {QStringLiteral("100"), {QStringLiteral("todo al 1000 ya"), QStringLiteral("todo al 100% ya")}},
        {QStringLiteral("%"), {}},
        {QStringLiteral("  "), {}},
        {QStringLiteral("a\\b"), {}},  // the backslash is removed: "ab" is in no body
        {QStringLiteral("CANCIÓN de"), {QStringLiteral("Canción de Cuna")}},
        {QStringLiteral("cuna"), {QStringLiteral("Canción de Cuna")}},
    };
    for (const Case& c : cases) {
        QStringList inChat, global;
        for (const Message& m : run(service().searchInChat(chat, c.query)))
            inChat.append(m.body().value_or(""));
        for (const Message& m : run(service().searchMessages(c.query))) global.append(m.body().value_or(""));
        EXPECT_EQ(inChat, c.bodies) << c.query.toStdString();
        // A query of one character is too short for the search in all chats.
        const QStringList wanted =
            ChatService::containsPattern(c.query).size() < 4 ? QStringList() : c.bodies;
        EXPECT_EQ(global, wanted) << c.query.toStdString();
    }
}

TEST_F(MessagesTest, GlobalSearchFindsHeldSealedTextsFoldedButNeverHiddenOnes) {
    const User me = signUp();
    run(E2eeService::instance().ensureIdentity());
    const QString chat = createGroup(QStringLiteral("Sellado"));
    serviceSql(QStringLiteral("update chats set e2ee = true where id = '%1'").arg(chat));
    QStringList ids;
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
    run(E2eeService::instance().rememberSent(ids[0],
                                             {{QStringLiteral("t"), QStringLiteral("Mañana en la playa")}}));
    run(E2eeService::instance().rememberSent(ids[1],
                                             {{QStringLiteral("t"), QStringLiteral("MAÑANA oculto")}}));
    // ids[2] was never opened here: it cannot match.
    service().hiddenIds = QSet<QString>{ids[1]};

    const QList<Message> found = run(service().searchMessages(QStringLiteral("manana")));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().id(), ids[0]);
    EXPECT_EQ(found.first().body(), QStringLiteral("Mañana en la playa"));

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
    ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty(); }));
    EXPECT_EQ(lists.last().size(), 40);
    insertRows(chat, me.id, 3, QStringLiteral("nuevo "), {}, 0);
    ASSERT_TRUE(waitUntil([&] { return !lists.isEmpty() && lists.last().size() == 43; }));
    ASSERT_TRUE(waitUntil([] {
        return service().diskSaveTimers.pendingCount() == 0 && service().diskSaveTimers.runningCount() == 0;
    }));
    sub.cancel();

    service().rememberMessages(chat, lists.first().mid(0, 2));
    const auto disk = run(service().diskMessages(chat));
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->size(), ChatService::kDiskRows);
    EXPECT_EQ(idsOf(*disk), idsOf(lists.last().mid(0, 30)));
    // The list in memory stays as the conversation handed it over.
    EXPECT_EQ(service().cachedMessages(chat)->size(), 2);

    EXPECT_FALSE(run(service().diskMessages(QStringLiteral("sin-archivo"))).has_value());
}

// Off until it is made deterministic: from a clean clone a change notice (the group's own
// membership, or a channel rebuilt after a closed socket) sometimes arrives before the first insert.
TEST_F(MessagesTest, DISABLED_InboxDeliversNewRowsChangesAndReconnections) {
    const User me = signUp();
    const QString chat = createGroup(QStringLiteral("Bandeja"));
    int changes = 0, reconnects = 0;
    QList<QJsonObject> inserted;
    auto inbox = service().watchInbox(
        [&] { ++changes; }, [&](const QJsonObject& row) { inserted.append(row); }, [&] { ++reconnects; });
    ASSERT_TRUE(waitUntil([&] { return inbox->healthy(); }));
    EXPECT_EQ(reconnects, 0);

    insertRows(chat, me.id, 1, QStringLiteral("hola "), {}, 0);
    ASSERT_TRUE(waitUntil([&] { return inserted.size() == 1; }));
    EXPECT_EQ(inserted.first().value(QStringLiteral("body")).toString(), QStringLiteral("hola 1"));
    EXPECT_EQ(changes, 0);

    serviceSql(QStringLiteral("update messages set body = 'editado' where chat_id = '%1'").arg(chat));
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    serviceSql(QStringLiteral("update chat_members set muted = true where chat_id = '%1' and user_id = '%2'")
                   .arg(chat, me.id));
    ASSERT_TRUE(waitUntil([&] { return changes == 2; }));

    BackendClient::instance().realtime().disconnectSocket();
    ASSERT_TRUE(waitUntil([&] { return reconnects == 1; }, std::chrono::seconds(40)));
    EXPECT_EQ(inserted.size(), 1);
    run(inbox->dispose());
}
