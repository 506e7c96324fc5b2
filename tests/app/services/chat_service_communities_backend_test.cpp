/*
 * Runs the service's calls for communities, public chats and folders against a live backend. Where
 * a second person is needed, a separate Client first builds chats through rpc; signUp() then opens
 * the session that service() and BackendClient::instance() share, so that user starts as an
 * outsider. The state under test lives in the backend, so results are checked by calling the
 * service again or by SQL through serviceSql. The folder test also follows foldersRevision, a
 * counter held by the service.
 */
#include "app/models/row_error.h"
#include "app/services/chat_service.h"
#include "platform/backend/backend_error.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::Client;
using backend_fixture::errorOf;

namespace {

QString rpcText(Client& c, const QString& name, const QJsonObject& args) {
    return run(c.backend->rpc(name, args)).toString();
}

QString newGroup(Client& c, const QString& title) {
    return rpcText(c, QStringLiteral("create_chat"),
                   {{QStringLiteral("p_kind"), QStringLiteral("group")}, {QStringLiteral("p_title"), title}});
}

// Asked by SQL because the user who needs the code is not in the chat yet.
QString inviteCode(const QString& chatId) {
    return serviceSql(QStringLiteral("select invite_code from chats where id = '%1'").arg(chatId));
}

// The result points into the list passed in and dangles once that list is reassigned, so the test
// looks the chat up again after a reload. Null means the id is not listed.
const CommunityChat* findChat(const QList<CommunityChat>& chats, const QString& id) {
    for (const CommunityChat& c : chats)
        if (c.id() == id) return &c;
    return nullptr;
}

}  // namespace

// Acts as the user signed in by signUp(), while rpcText acts as the client it is given.
QJsonValue myRpc(const QString& name, const QJsonObject& args) {
    return run(BackendClient::instance().rpc(name, args));
}

// Olga builds a community of its announcement chat and one group; I see nothing of it until I
// come in through the announcement chat, then I join the group and leave it again.
TEST_F(ChatServiceTest, CommunityChatsAreSeenJoinedAndLeftByMembersOnly) {
    auto olga = backend_fixture::signedUpClient(QStringLiteral("Olga"));
    const QString community = rpcText(olga, QStringLiteral("create_community"),
                                      {{QStringLiteral("p_name"), QStringLiteral("Barrio")}});
    const QString group = newGroup(olga, QStringLiteral("Huerto"));
    run(olga.backend->rpc(QStringLiteral("set_chat_community"),
                          {{QStringLiteral("p_chat"), group}, {QStringLiteral("p_community"), community}}));
    // create_community makes the announcement chat by itself but answers with the community's id,
    // so the chat's id is read from the table.
    const QString announcement =
        serviceSql(QStringLiteral("select announcement_id from communities where id = '%1'").arg(community));
    signUp();

    EXPECT_TRUE(run(service().myCommunities()).isEmpty());
    EXPECT_TRUE(run(service().communityChats(community)).isEmpty());
    EXPECT_TRUE(errorOf<BackendError>(service().joinCommunityChat(group)));

    myRpc(QStringLiteral("join_chat"), {{QStringLiteral("p_code"), inviteCode(announcement)}});
    const QList<Community> mine = run(service().myCommunities());
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].id(), community);
    EXPECT_EQ(mine[0].ownerId(), olga.id());
    EXPECT_EQ(mine[0].announcementId(), std::optional<QString>(announcement));
    EXPECT_EQ(mine[0].chats(), 2);

    QList<CommunityChat> chats = run(service().communityChats(community));
    ASSERT_EQ(chats.size(), 2);
    EXPECT_EQ(chats[0].id(), announcement) << "the announcement chat comes first";
    EXPECT_TRUE(chats[0].isAnnouncement());
    EXPECT_TRUE(chats[0].joined());
    ASSERT_NE(findChat(chats, group), nullptr);
    EXPECT_FALSE(findChat(chats, group)->joined());
    EXPECT_FALSE(findChat(chats, group)->isAnnouncement());

    EXPECT_EQ(run(service().joinCommunityChat(group)), group);
    chats = run(service().communityChats(community));
    ASSERT_NE(findChat(chats, group), nullptr);
    EXPECT_TRUE(findChat(chats, group)->joined());
    EXPECT_EQ(findChat(chats, group)->members(), 2);

    // Called by a member who does not own the group, this ends that membership only: Huerto stays
    // listed and its members go from 2 (Olga and me) to 1.
    myRpc(QStringLiteral("delete_chat"), {{QStringLiteral("p_chat"), group}});
    chats = run(service().communityChats(community));
    ASSERT_NE(findChat(chats, group), nullptr);
    EXPECT_FALSE(findChat(chats, group)->joined());
    EXPECT_EQ(findChat(chats, group)->members(), 1);
}

TEST_F(ChatServiceTest, CreateCommunityTrimsTheNameAndSendsNoDescription) {
    const User me = signUp();
    const QString id = run(service().createCommunity(QStringLiteral("  Barrio Norte \t")));
    // The three columns are joined by bars, so an empty description leaves two bars side by side.
    // A null in any column would turn the whole SQL result into null, so this also shows that the
    // description is stored as an empty string.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select name || '|' || description || '|' || owner_id from communities "
                                  "where id = '%1'")
                       .arg(id)),
        QStringLiteral("Barrio Norte||") + me.id);
    const QList<Community> mine = run(service().myCommunities());
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].name(), QStringLiteral("Barrio Norte"));
    EXPECT_EQ(mine[0].chats(), 1) << "the announcement chat";
}

TEST_F(ChatServiceTest, PublicChatIsFoundByNameAndJoined) {
    auto owner = backend_fixture::signedUpClient(QStringLiteral("Olga"));
    // A fresh name keeps chats left by earlier runs out of the result, which the check for exactly
    // one hit depends on.
    const QString name = QStringLiteral("pub_") + backend_fixture::freshUsername().mid(2).toLower();
    const QString chatId = newGroup(owner, QStringLiteral("Plaza"));
    run(owner.backend->rpc(QStringLiteral("set_chat_public"),
                           {{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_username"), name}}));
    // Its title contains the searched name, so a search that looked at titles would return two
    // chats.
    const QString hidden = newGroup(owner, name + QStringLiteral(" privado"));
    signUp();

    // The query carries blanks and a leading @, as in "  @pub_x ", must still match pub_x, and may
    // cost one request.
    const qsizetype calls = sentCount(QStringLiteral("POST /rest/v1/rpc/search_public_chats"));
    const QList<PublicChat> found =
        run(service().searchPublicChats(QStringLiteral("  @") + name + QStringLiteral(" ")));
    EXPECT_EQ(sentCount(QStringLiteral("POST /rest/v1/rpc/search_public_chats")), calls + 1);
    ASSERT_EQ(found.size(), 1) << "a chat without a public name is never found";
    EXPECT_EQ(found[0].id(), chatId);
    EXPECT_EQ(found[0].username(), name);
    EXPECT_EQ(found[0].kind(), QStringLiteral("group"));
    EXPECT_FALSE(found[0].joined());
    EXPECT_NE(found[0].id(), hidden);

    EXPECT_EQ(run(service().joinPublicChat(chatId)), chatId);
    const QList<PublicChat> again = run(service().searchPublicChats(name));
    ASSERT_EQ(again.size(), 1);
    EXPECT_TRUE(again[0].joined());
    EXPECT_EQ(again[0].members(), 2);
    EXPECT_TRUE(errorOf<BackendError>(service().joinPublicChat(hidden)));
}

TEST_F(ChatServiceTest, FoldersKeepTheirOrderAndEveryGoodWriteRaisesTheRevisionOnce) {
    const User me = signUp();
    const QString a = run(BackendClient::instance().rpc(QStringLiteral("create_chat"),
                                                        {{QStringLiteral("p_kind"), QStringLiteral("group")},
                                                         {QStringLiteral("p_title"), QStringLiteral("A")}}))
                          .toString();
    int revision = service().foldersRevision.value();
    // The lambda holds revision by reference and raises it inside the check, so a save that moves
    // the counter twice or not at all fails.
    const auto save = [&](std::optional<QString> id, const QString& name, int position) {
        run(service().saveFolder(id, name, QStringList{a}, position));
        EXPECT_EQ(service().foldersRevision.value(), ++revision) << name.toStdString();
    };
    // Higher positions come first, and among equal ones the newer: saved with 1, 5, 1, the folders
    // read back as Casa, Amigos, Trabajo, the last without its blanks.
    save(std::nullopt, QStringLiteral(" Trabajo "), 1);
    save(std::nullopt, QStringLiteral("Casa"), 5);
    save(std::nullopt, QStringLiteral("Amigos"), 1);  // same position, newer: before "Trabajo"

    // A restart: a new session reads the same order from the backend.
    run(service().signOut());
    signIn(me);
    QList<ChatFolder> list = run(service().folders());
    QStringList names;
    for (const ChatFolder& f : list) names << f.name();
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("Casa"), QStringLiteral("Amigos"), QStringLiteral("Trabajo")}));
    EXPECT_EQ(list[2].chatIds(), QStringList{a});

    // Updating overwrites name, chats and position of that row only.
    revision = service().foldersRevision.value();
    // Passing an id updates that row, so the list stays at 3. Position 9 beats Casa's 5 and moves
    // the folder from index 2 to index 0.
    run(service().saveFolder(list[2].id(), QStringLiteral("Oficina"), QStringList{}, 9));
    EXPECT_EQ(service().foldersRevision.value(), ++revision);
    list = run(service().folders());
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].name(), QStringLiteral("Oficina"));
    EXPECT_TRUE(list[0].chatIds().isEmpty());
    EXPECT_EQ(list[0].position(), 9);

    // A write the backend refuses (a chat id that is no id) leaves the revision alone.
    EXPECT_TRUE(errorOf<BackendError>(
        service().saveFolder(std::nullopt, QStringLiteral("Mal"), QStringList{QStringLiteral("nada")}, 0)));
    EXPECT_EQ(service().foldersRevision.value(), revision);

    run(service().deleteFolder(list[0].id()));
    EXPECT_EQ(service().foldersRevision.value(), ++revision);
    EXPECT_EQ(run(service().folders()).size(), 2);
}
