#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_error.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::failureOf;

namespace {

QString usernameOf(const QString& id) {
    return serviceSql(
        QStringLiteral("select coalesce(username, '<null>') from profiles where id = '%1'").arg(id));
}

QStringList idsOf(const QList<Profile>& profiles) {
    QStringList out;
    for (const Profile& p : profiles) out << p.id();
    return out;
}

}  // namespace

TEST_F(ChatServiceTest, UsernameCheckRefusesATakenName) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const QString taken = usernameOf(ana.id());
    const User me = signUp();
    EXPECT_FALSE(run(service().usernameAvailable(taken)));
    EXPECT_TRUE(run(service().usernameAvailable(backend_fixture::freshUsername())));
    EXPECT_TRUE(run(service().usernameAvailable(usernameOf(me.id))));  // my own is mine to keep
}

TEST_F(ChatServiceTest, ProfileUpdateSendsOnlyWhatWasGiven) {
    const User me = signUp(QStringLiteral("Yo"));
    const QString before = usernameOf(me.id);
    const qsizetype writes = sentCount(QStringLiteral("PATCH /rest/v1/profiles"));
    run(service().updateProfile({}));
    EXPECT_EQ(sentCount(QStringLiteral("PATCH /rest/v1/profiles")), writes);

    run(service().updateProfile({.bio = QStringLiteral("  hola  ")}));
    EXPECT_EQ(serviceSql(QStringLiteral("select display_name || '|' || username || '|' || bio from profiles "
                                        "where id = '%1'")
                             .arg(me.id)),
              QStringLiteral("Yo|") + before + QStringLiteral("|hola"));
    EXPECT_EQ(run(service().myProfile()).bio(), QStringLiteral("hola"));  // reloaded

    const QString fresh = backend_fixture::freshUsername();
    run(service().updateProfile({.displayName = QStringLiteral(" Otra "),
                                 .username = QStringLiteral(" ") + fresh.toUpper(),
                                 .showLastSeen = false}));
    EXPECT_EQ(usernameOf(me.id), fresh);
    EXPECT_EQ(run(service().myProfile()).displayName(), QStringLiteral("Otra"));
    EXPECT_FALSE(run(service().myProfile()).showLastSeen());
}

TEST_F(ChatServiceTest, BlankUsernamesAreRemovedForEveryone) {
    // Stored as null, so a second blank one does not run into the unique index.
    const User first = signUp();
    run(service().updateProfile({.username = QStringLiteral("   ")}));
    EXPECT_EQ(usernameOf(first.id), QStringLiteral("<null>"));
    run(service().signOut());
    const User second = signUp();
    run(service().updateProfile({.username = QString()}));
    EXPECT_EQ(usernameOf(second.id), QStringLiteral("<null>"));
}

TEST_F(ChatServiceTest, UserSearchByContactsAndByServer) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana Pérez"));
    auto bob = backend_fixture::signedUpClient(QStringLiteral("Bob"));
    const QString anaName = usernameOf(ana.id());
    const QString bobName = usernameOf(bob.id());
    signUp();
    run(service().addContact(ana.id()));

    struct Case {
        QString query;
        QStringList found;
        bool asksServer;
    };
    const Case cases[] = {
        {QStringLiteral("   "), {}, false},
        {QStringLiteral("@") + bobName.toUpper(), {bob.id()}, true},
        {bobName.left(4) + QStringLiteral("@") + bobName.mid(4), {bob.id()}, true},  // the at sign anywhere
        {QStringLiteral("pé"), {ana.id()}, false},         // too short for the server
        {QStringLiteral("ana pérez"), {ana.id()}, false},  // a blank inside
        {anaName, {ana.id()}, true},                       // once, at the contact's place
        {QStringLiteral("nadie_aqui_xyz"), {}, true},
    };
    for (const Case& c : cases) {
        const qsizetype asked = sentCount(QStringLiteral("POST /rest/v1/rpc/find_user"));
        EXPECT_EQ(idsOf(run(service().searchUsers(c.query))), c.found) << c.query.toStdString();
        EXPECT_EQ(sentCount(QStringLiteral("POST /rest/v1/rpc/find_user")) - asked, c.asksServer ? 1 : 0)
            << c.query.toStdString();
    }
    EXPECT_TRUE(service().profileCache.contains(bob.id()));
}

TEST_F(ChatServiceTest, AccountDeletionNeedsTheConfirmationAndLeavesNoRow) {
    const User me = signUp();
    const QString name = usernameOf(me.id);
    const auto refused = failureOf(service().deleteAccount(QStringLiteral("otra cosa")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(errorText(refused), QStringLiteral("La confirmación no coincide"));

    run(service().deleteAccount(name));
    EXPECT_EQ(
        backend_fixture::sql(QStringLiteral("select count(*) from auth.users where id = '%1'").arg(me.id)),
        QStringLiteral("0"));
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from profiles where id = '%1'").arg(me.id)),
              QStringLiteral("0"));
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from device_claims where user_id = '%1'").arg(me.id)),
        QStringLiteral("0"));
    // The old session is worth nothing now.
    EXPECT_TRUE(failureOf(service().myProfile(true)));
    run(service().signOut());
}

TEST_F(ChatServiceTest, AnAnonymousAccountKeepsItsIdOnceAnAddressIsAttached) {
    QJsonObject data;
    data.insert(QStringLiteral("display_name"), QStringLiteral("Invitada"));
    run(auth().signInAnonymously(data));
    const QString id = auth().userId();
    ASSERT_FALSE(id.isEmpty());
    const QString email = backend_fixture::freshEmail();
    run(service().attachEmail(QStringLiteral(" ") + email + QStringLiteral(" "),
                              QStringLiteral("secreto-1")));
    EXPECT_EQ(
        backend_fixture::sql(QStringLiteral("select is_anonymous from auth.users where id = '%1'").arg(id)),
        QStringLiteral("f"));
    run(service().signOut());
    run(auth().signInWithPassword(email, QStringLiteral("secreto-1")));
    EXPECT_EQ(auth().userId(), id);
}
