/*
 * Checks how ChatService loads, names, caches and stores the list of chats. Chats are created
 * through backend calls; myChats() then fetches the rows, fills chatCache and the known chats, and
 * queues a delayed, encrypted write of the raw rows. cachedChats() reads that file back without a
 * request and applies nicknames at that moment, so the file can be older than the names shown.
 * Tests that need the file wait for the write queue to drain, while those that expect none let the
 * delay pass first.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

// Keeps the event loop turning while time passes; a plain sleep would also hold up the timers
// whose effect is being tested.
void spin(std::chrono::milliseconds ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Blocks until the backend answers. The helpers below use the text as the id of a chat.
QString rpcText(const QString& name, const QJsonObject& args) {
    return run(BackendClient::instance().rpc(name, args)).toString();
}

// The signed-in user need not be among the members: tests pass an empty list and still find the
// group in their own list.
QString createGroup(const QString& title, const QStringList& members,
                    const QString& kind = QStringLiteral("group")) {
    return rpcText(QStringLiteral("create_chat"),
                   {{QStringLiteral("p_kind"), kind},
                    {QStringLiteral("p_title"), title},
                    {QStringLiteral("p_members"), QJsonArray::fromStringList(members)}});
}

QString directWith(const QString& other) {
    return rpcText(QStringLiteral("get_or_create_direct_chat"), {{QStringLiteral("other"), other}});
}

// The pointer refers into the given list, so the list must outlive it. Callers therefore keep the
// result of myChats() in a variable first. An id that is not there gives nullptr, which the tests
// use as a plain false.
const ChatSummary* byId(const QList<ChatSummary>& list, const QString& id) {
    for (const ChatSummary& s : list)
        if (s.id() == id) return &s;
    return nullptr;
}

// Keeps the order of the list, so that comparing two results also compares their order.
QStringList idsOf(const QList<ChatSummary>& list) {
    QStringList out;
    for (const ChatSummary& s : list) out.append(s.id());
    return out;
}

class ChatListTest : public ChatServiceTest {
protected:
    // The chat-list file as written, once every pending write has landed.
    static std::optional<QString> writtenFile(const QString& userId) {
        // Pending covers a write whose delay is still running, and running covers one that has
        // started but not finished. Checking only one of them could let the read find no file or
        // an older one. It is EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(waitUntil([] {
            return service().chatListSaveTimer.pendingCount() == 0 &&
                   service().chatListSaveTimer.runningCount() == 0;
        }));
        return run(LocalVault::instance().readEncrypted(ChatService::chatsCacheFile(userId)));
    }
};

}  // namespace

TEST_F(ChatListTest, MyChatsListsOnlyTheUsersChatsInTheBackendsOrderWithTrimmedNicknames) {
    struct Case {
        QString nickname;
        QString title;
    };
    // A nickname made only of spaces counts as none, so the profile name "Ana" is shown; "  Anita
    // " loses its outer spaces and becomes "Anita".
    for (const Case& c : {Case{QStringLiteral("   "), QStringLiteral("Ana")},
                          Case{QStringLiteral("  Anita "), QStringLiteral("Anita")}}) {
        auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
        auto outsider = backend_fixture::signedUpClient(QStringLiteral("Otro"));
        const QString foreign =
            run(outsider.backend->rpc(QStringLiteral("create_chat"),
                                      {{QStringLiteral("p_kind"), QStringLiteral("group")},
                                       {QStringLiteral("p_title"), QStringLiteral("Ajeno")}}))
                .toString();
        const User me = signUp();
        const QString group = createGroup(QStringLiteral("Equipo"), {ana.id()});
        const QString direct = directWith(ana.id());
        run(service().addContact(ana.id()));
        // Written straight into the table, so that the spaces are certain to be in the row that
        // the service reads.
        serviceSql(QStringLiteral("update contacts set nickname = '%1' where owner_id = '%2'")
                       .arg(c.nickname, me.id));
        // The contact cache still holds what addContact() left there. Clearing the flag makes
        // myChats() load the contacts again and see the changed nickname.
        service().contactsLoaded = false;

        const QList<ChatSummary> list = run(service().myChats());
        const QStringList ids = idsOf(list);
        // The three are the group, the direct chat and the "Notas" chat that a new user already
        // has. The outsider's group would make four.
        EXPECT_EQ(ids.size(), 3) << ids.join(u' ').toStdString();
        EXPECT_FALSE(ids.contains(foreign));
        ASSERT_TRUE(byId(list, direct) && byId(list, group));
        EXPECT_EQ(byId(list, direct)->title(), c.title);
        EXPECT_EQ(byId(list, direct)->otherUserId(), ana.id());
        EXPECT_EQ(byId(list, group)->title(), QStringLiteral("Equipo"));
        // Newest first: the direct chat was made after the group.
        EXPECT_LT(ids.indexOf(direct), ids.indexOf(group));
        // The cache keeps the order of the list, so this compares the sequence and not just the
        // set of ids.
        EXPECT_EQ(service().chatCache.keys(), ids);
        for (const QString& id : ids) EXPECT_TRUE(service().knownChat(id).has_value());
        run(service().signOut());
    }
}

TEST_F(ChatListTest, TheFileKeepsTheRawRowsAndPaintsTheListWithoutTheNetwork) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    const QString direct = directWith(ana.id());
    createGroup(QStringLiteral("Equipo"), {ana.id()});
    const QList<ChatSummary> loaded = run(service().myChats());
    const auto text = writtenFile(me.id);
    ASSERT_TRUE(text.has_value());
    // Raw rows: the backend's title, never a nickname.
    EXPECT_TRUE(text->contains(QStringLiteral("\"title\":\"Ana\""))) << text->toStdString();

    // A nickname added later applies to the list read from the file.
    run(service().addContact(ana.id(), QStringLiteral("Anita")));
    // With both caches empty, the entries checked below can come only from the file, and the
    // emptied request log shows whether the network was used.
    service().chatCache.clear();
    service().knownChats.clear();
    process().http->sent.clear();
    const QList<ChatSummary> cached = run(service().cachedChats());
    EXPECT_TRUE(process().http->sent.isEmpty()) << process().http->sent.join(u'\n').toStdString();
    EXPECT_EQ(idsOf(cached), idsOf(loaded));
    ASSERT_TRUE(byId(cached, direct));
    EXPECT_EQ(byId(cached, direct)->title(), QStringLiteral("Anita"));
    EXPECT_EQ(service().chatCache.keys(), idsOf(loaded));
    EXPECT_EQ(service().knownChat(direct)->title(), QStringLiteral("Anita"));
}

TEST_F(ChatListTest, LoadsWithinTheDelayWriteTheFileOnceWithTheLastRows) {
    const User me = signUp();
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    run(service().myChats());
    createGroup(QStringLiteral("Segundo"), {});
    run(service().myChats());
    const QString last = createGroup(QStringLiteral("Tercero"), {});
    run(service().myChats());
    // The case holds only when the three loads fit in the delay (a slow machine may not).
    if (sinceFirst.elapsed() < ChatService::kChatListSaveDelay.count()) {
        EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(me.id)));
        // Three loads leave one waiting write: a later load replaces the queued one instead of
        // adding another.
        EXPECT_EQ(service().chatListSaveTimer.pendingCount(), 1);
    }
    const auto text = writtenFile(me.id);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->contains(last));
    // The first load saw only "Notas", the second two chats and the third three, so a size of 3
    // shows that the last rows were written. This holds on a slow machine too, where an earlier
    // write may already have landed.
    EXPECT_EQ(QJsonDocument::fromJson(text->toUtf8()).array().size(), 3);
}

TEST_F(ChatListTest, ASingleChatComesFromTheListOrItsOwnSummary) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    const QString direct = directWith(ana.id());
    // Deleted for oneself and without messages: out of the list, still a chat of the user.
    serviceSql(
        QStringLiteral("update chat_members set cleared_at = now() where chat_id = '%1' and user_id = '%2'")
            .arg(direct, me.id));
    const QList<ChatSummary> list = run(service().myChats());
    ASSERT_FALSE(byId(list, direct));

    // The list does not contain this chat, so chat() has to ask for its summary separately. The
    // result must then enter the caches just as a listed chat does.
    const auto found = run(service().chat(direct));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id(), direct);
    EXPECT_TRUE(service().chatCache.contains(direct));
    EXPECT_TRUE(service().knownChat(direct).has_value());

    const QString saved = list.first().id();
    EXPECT_EQ(run(service().chat(saved))->title(), QStringLiteral("Notas"));
    // A random id belongs to no chat; the answer is an empty optional, not an exception.
    EXPECT_FALSE(run(service().chat(QUuid::createUuid().toString(QUuid::WithoutBraces))).has_value());

    service().resetCaches();
    EXPECT_FALSE(service().knownChat(direct).has_value());
}

TEST_F(ChatListTest, ADamagedFileGivesAnEmptyListAndTheFileNeverReplacesTheCurrentList) {
    const User me = signUp();
    const QString file = ChatService::chatsCacheFile(me.id);
    // No write has created the folder yet, and QFile does not create missing folders when it opens
    // a file.
    QDir().mkpath(ChatService::cacheFolder());
    EXPECT_TRUE(run(service().cachedChats()).isEmpty());  // no file yet

    // Each text decrypts correctly but is no usable list: one is not JSON, one is an object
    // instead of an array, one has a row without an id, and one has a number in place of a row.
    // The result is an empty list, not an error.
    for (const QString& content : {QStringLiteral("no es json"), QStringLiteral("{\"id\":\"x\"}"),
                                   QStringLiteral("[{\"kind\":\"group\"}]"), QStringLiteral("[1]")}) {
        run(LocalVault::instance().writeEncrypted(file, content));
        EXPECT_TRUE(run(service().cachedChats()).isEmpty()) << content.toStdString();
    }
    QFile raw(file);
    // Writes past the vault, so this time the decryption fails and not the parsing.
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write("not the vault's form");
    raw.close();
    EXPECT_TRUE(run(service().cachedChats()).isEmpty());

    const QList<ChatSummary> current = run(service().myChats());
    const QString saved = current.first().id();
    // The first row has the id of a chat already loaded but a different title; the second exists
    // only in the file.
    const QJsonArray rows{QJsonObject{{"id", saved}, {"kind", "group"}, {"title", "Del archivo"}},
                          QJsonObject{{"id", "otro"}, {"kind", "group"}, {"title", "Solo en el archivo"}}};
    run(LocalVault::instance().writeEncrypted(file, QString::fromUtf8(QJsonDocument(rows).toJson())));
    const QList<ChatSummary> cached = run(service().cachedChats());
    ASSERT_EQ(cached.size(), 2);
    EXPECT_EQ(cached[0].title(), QStringLiteral("Del archivo"));
    // The returned list shows the file's title, but the cache keeps "Notas" from the backend. The
    // file adds only ids that the cache lacks, such as "otro", so an old file cannot overwrite
    // newer data.
    EXPECT_EQ(service().chatCache.find(saved)->title(), QStringLiteral("Notas"));
    EXPECT_EQ(service().chatCache.find(QStringLiteral("otro"))->title(),
              QStringLiteral("Solo en el archivo"));
}

TEST_F(ChatListTest, TheFileIsWrittenOnlyForTheUserWhoLoadedTheList) {
    const User first = signUp(QStringLiteral("Primero"));
    const QString firstGroup = createGroup(QStringLiteral("Del primero"), {});
    run(service().myChats());
    // Another sign-in without this service's sign-out, while the write waits.
    run(auth().signOut());
    const User second = signUp(QStringLiteral("Segundo"));
    spin(ChatService::kChatListSaveDelay + std::chrono::milliseconds(700));
    // The first user's rows must not be saved under either name: that user has left, and the
    // second never loaded them.
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(first.id)));
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(second.id)));

    const QList<ChatSummary> mine = run(service().myChats());
    EXPECT_FALSE(byId(mine, firstGroup));
    // ChatService::signOut() did not run between the two users, so the second user's load has to
    // leave the first user's chat out of the cache by itself.
    EXPECT_FALSE(service().chatCache.contains(firstGroup));
    const auto text = writtenFile(second.id);
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->contains(firstGroup));
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(first.id)));

    // A sign-out through the service leaves nothing of this user for the next one.
    run(service().signOut());
    EXPECT_TRUE(service().chatCache.isEmpty());
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(second.id)));
}

TEST_F(ChatListTest, AnEncryptedChatPreviewsItsLastMessageFromWhatIsHeldDecrypted) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    run(E2eeService::instance().ensureIdentity());
    const QString group = createGroup(QStringLiteral("Cifrado"), {ana.id()});
    const QString other = createGroup(QStringLiteral("Sin descifrar"), {ana.id()});
    // The encryption flag is set directly in the table. The messages inserted below carry the
    // plain word "sellado" as their cipher, so no text can be obtained by decrypting them; a
    // readable preview can come only from what rememberSent() holds for that message id.
    serviceSql(QStringLiteral("update chats set e2ee = true where id in ('%1', '%2')").arg(group, other));
    const QString held =
        serviceSql(QStringLiteral("insert into messages (chat_id, sender_id, cipher) values ('%1', '%2', "
                                  "'sellado') returning id")
                       .arg(group, me.id));
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, cipher) values ('%1', '%2', 'sellado')")
            .arg(other, ana.id()));
    run(E2eeService::instance().rememberSent(held, QJsonObject{{"t", "hola **en secreto**"}}));

    const QList<ChatSummary> list = run(service().myChats());
    ASSERT_TRUE(byId(list, group) && byId(list, other));
    EXPECT_EQ(byId(list, group)->lastId(), held);
    // The preview drops the Markdown asterisks and marks the user's own message with "Tú: ", so
    // "hola **en secreto**" becomes "Tú: hola en secreto". The other chat has no held text and
    // shows the general notice.
    EXPECT_EQ(byId(list, group)->preview(me.id), QStringLiteral("Tú: hola en secreto"));
    EXPECT_EQ(byId(list, other)->preview(me.id), QStringLiteral("🔒 Mensaje cifrado"));
    // Loaded as encrypted, so remembered as such.
    EXPECT_TRUE(service().isEncrypted(*byId(list, group)));
    // The id also goes into a stored preference, so the knowledge that a chat is encrypted does
    // not depend on memory alone.
    EXPECT_TRUE(
        Prefs::instance().getStringList(ChatService::kE2eeChatsPref).value_or(QStringList()).contains(group));

    // Waits for the queued write; without it cachedChats() might find no file and return an empty
    // list.
    ASSERT_TRUE(writtenFile(me.id).has_value());
    const QList<ChatSummary> cached = run(service().cachedChats());
    ASSERT_TRUE(byId(cached, group));
    EXPECT_EQ(byId(cached, group)->preview(me.id), QStringLiteral("Tú: hola en secreto"));
}

TEST_F(ChatListTest, WithNobodySignedInTheLoadFailsAndTheFileGivesNothing) {
    // The two ways of reading differ here: loading from the backend reports an error, while
    // reading the file quietly gives an empty list.
    EXPECT_THROW(run(service().myChats()), UserError);
    EXPECT_TRUE(run(service().cachedChats()).isEmpty());
}
