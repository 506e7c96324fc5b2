/*
 * Checks chat administration against the backend: what each role may do, muting, reporting posts
 * as seen, the order of members, joining by code and accepting a request. The service has one
 * signed-in user at a time, so a test that changes user signs out first; other people act through
 * backend clients of their own. Results are read from the tables by SQL, which shows what the
 * backend really did whatever the service returned. The rights test is driven by a table:
 * chatWithMeAs builds a new chat for each pair of action and role, the action runs, and both the
 * stored state and the error are compared with the expected right.
 */
#include <QJsonObject>

#include "app/services/chat_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::failureOf;

namespace {

// Calls the function as the given client's user, not as the user signed in to the service; the
// tests use it to let somebody else create a chat and to get its id.
QString rpcText(backend_fixture::Client& c, const QString& name, const QJsonObject& args) {
    return run(c.backend->rpc(name, args)).toString();
}

// The whitespace around the output is cut off so that values compare exactly; a query that finds
// no row gives an empty string, which the checks below rely on.
QString scalar(const QString& statement) {
    return serviceSql(statement).trimmed();
}

enum class Role { owner, admin, member, outsider };

// Serves the trace text of a failing case. The switch has no default, so a compiler can warn when
// a role is added without a name.
const char* roleName(Role r) {
    switch (r) {
        case Role::owner:
            return "owner";
        case Role::admin:
            return "admin";
        case Role::member:
            return "member";
        case Role::outsider:
            return "outsider";
    }
    return "";
}

// A chat with the signed-in user in a role, a plain member `target`, and `newcomer`, not in it.
struct RoleChat {
    // The chat's id, filled in once the chat exists; the other three fields are user ids.
    QString id;
    QString me;
    QString target;
    QString newcomer;
};

class ChatAdminTest : public ChatServiceTest {
protected:
    // Signs up three other people as clients of their own and then the user of the service, who
    // must not be signed in yet. For the owner role the service creates the chat itself; for the
    // other roles the boss creates it and is its owner. The clients end with this function, and
    // only the ids live on in the result.
    static RoleChat chatWithMeAs(Role role, const QString& kind) {
        auto boss = backend_fixture::signedUpClient(QStringLiteral("Jefa"));
        auto target = backend_fixture::signedUpClient(QStringLiteral("Tomás"));
        auto newcomer = backend_fixture::signedUpClient(QStringLiteral("Nuevo"));
        const User me = signUp(QStringLiteral("Yo"));
        RoleChat out{{}, me.id, target.id(), newcomer.id()};
        if (role == Role::owner) {
            out.id = run(
                service().createChat(chatKindFromName(kind), QStringLiteral("Equipo"), {}, {target.id()}));
            return out;
        }
        // The target is a member in every role, so there is somebody to remove or promote; an
        // outsider is simply left off the list.
        QStringList members{target.id()};
        if (role != Role::outsider) members.append(me.id);
        out.id = rpcText(boss, QStringLiteral("create_chat"),
                         {{QStringLiteral("p_kind"), kind},
                          {QStringLiteral("p_title"), QStringLiteral("Equipo")},
                          {QStringLiteral("p_members"), QJsonArray::fromStringList(members)}});
        // create_chat is given no roles, so the admin role needs a second call, made by the boss
        // as owner of the chat.
        if (role == Role::admin)
            run(boss.backend->rpc(QStringLiteral("set_member_role"),
                                  {{QStringLiteral("p_chat"), out.id},
                                   {QStringLiteral("p_user"), me.id},
                                   {QStringLiteral("p_role"), QStringLiteral("admin")}}));
        return out;
    }
};

// The column is pasted into the statement as it stands, so an expression works too: "1" gives "1"
// while the membership row exists and an empty string once it is gone.
QString memberColumn(const RoleChat& c, const QString& user, const char* column) {
    return scalar(QStringLiteral("select %3 from chat_members where chat_id = '%1' and user_id = '%2'")
                      .arg(c.id, user, QLatin1String(column)));
}

// With "count(*)" this answers "0" for a deleted chat, since an aggregate returns a row even when
// nothing matches; a plain column would give an empty string.
QString chatColumn(const RoleChat& c, const char* column) {
    return scalar(QStringLiteral("select %2 from chats where id = '%1'").arg(c.id, QLatin1String(column)));
}

}  // namespace

// Each administrative action, done through the service in each role: the backend performs it or
// refuses it with an error, whatever the client would have shown.
TEST_F(ChatAdminTest, RightsOfEachRoleAreEnforcedByTheBackend) {
    const QList<Role> everyone{Role::owner, Role::admin, Role::member, Role::outsider};
    // One row of the table: `act` tries the action, `happened` looks in the database for its
    // effect, and `allowed` holds the roles for which both effect and success are expected.
    struct Action {
        const char* name;
        QString kind;
        std::function<QCoro::Task<>(const RoleChat&)> act;
        std::function<bool(const RoleChat&)> happened;
        QSet<Role> allowed;
        // The roles to try. Promoting oneself leaves out the admin, for whom `happened` would be
        // true before the action even ran.
        QList<Role> roles;
    };
    const QString group = QStringLiteral("group");
    const QList<Action> actions{
        {"add members",
         group,
         [](const RoleChat& c) { return service().addMembers(c.id, {c.newcomer}); },
         [](const RoleChat& c) { return memberColumn(c, c.newcomer, "1") == QLatin1String("1"); },
         {Role::owner, Role::admin},
         everyone},
        {"remove a member",
         group,
         [](const RoleChat& c) { return service().removeMember(c.id, c.target); },
         [](const RoleChat& c) { return memberColumn(c, c.target, "1").isEmpty(); },
         {Role::owner, Role::admin},
         everyone},
        {"promote another",
         group,
         [](const RoleChat& c) { return service().setRole(c.id, c.target, QStringLiteral("admin")); },
         [](const RoleChat& c) { return memberColumn(c, c.target, "role") == QLatin1String("admin"); },
         {Role::owner},
         everyone},
        {"promote itself",
         group,
         [](const RoleChat& c) { return service().setRole(c.id, c.me, QStringLiteral("admin")); },
         [](const RoleChat& c) { return memberColumn(c, c.me, "role") == QLatin1String("admin"); },
         {},
         {Role::member, Role::outsider}},
        {"rename",
         group,
         [](const RoleChat& c) { return service().updateChat(c.id, QStringLiteral(" Nuevo nombre "), {}); },
         [](const RoleChat& c) { return chatColumn(c, "title") == QLatin1String("Nuevo nombre"); },
         {Role::owner, Role::admin},
         everyone},
        {"disappearing time",
         group,
         [](const RoleChat& c) { return service().setChatTtl(c.id, 3600); },
         [](const RoleChat& c) { return chatColumn(c, "ttl_seconds") == QLatin1String("3600"); },
         {Role::owner, Role::admin},
         everyone},
        {"make public",
         group,
         [](const RoleChat& c) { return service().setChatPublic(c.id, QStringLiteral("g") + c.id.left(8)); },
         [](const RoleChat& c) { return !chatColumn(c, "public_username").isEmpty(); },
         {Role::owner, Role::admin},
         everyone},
        {"delete for everyone",
         group,
         [](const RoleChat& c) { return service().deleteChat(c.id, true); },
         [](const RoleChat& c) { return chatColumn(c, "count(*)") == QLatin1String("0"); },
         {Role::owner},
         everyone},
        {"post in a channel",
         QStringLiteral("channel"),
         [](const RoleChat& c) -> QCoro::Task<> {
             // The row is inserted directly, without the service's own sending, so the backend's
             // rule is what gets tested. This lambda is a coroutine that keeps `c` by reference,
             // so the chat has to outlive the task; the loop below holds it until failureOf
             // returns.
             const QJsonObject row{{QStringLiteral("chat_id"), c.id},
                                   {QStringLiteral("sender_id"), c.me},
                                   {QStringLiteral("body"), QStringLiteral("hola")}};
             // The query is a named local so that it stays alive while its execution is awaited.
             auto q = BackendClient::instance().from(QStringLiteral("messages")).insert(row);
             co_await q.execute();
         },
         [](const RoleChat& c) {
             return scalar(QStringLiteral(
                               "select count(*) from messages where chat_id = '%1' and sender_id = '%2'")
                               .arg(c.id, c.me)) == QLatin1String("1");
         },
         {Role::owner, Role::admin},
         everyone},
    };
    for (const Action& a : actions) {
        for (Role role : a.roles) {
            SCOPED_TRACE(std::string(a.name) + " as " + roleName(role));
            // Each pair gets a new chat and new people, because a removal, promotion or deletion
            // would change the starting point of the next one.
            const RoleChat c = chatWithMeAs(role, a.kind);
            // The error is caught and kept, so the stored state can be checked after a refusal
            // too. For a member who renames the chat, the title must not have changed and
            // `failure` must be set.
            const std::exception_ptr failure = failureOf(a.act(c));
            const bool allowed = a.allowed.contains(role);
            EXPECT_EQ(a.happened(c), allowed);
            // A refusal is an error the screen can show, never a silent success.
            EXPECT_EQ(bool(failure), !allowed)
                << (failure ? errorMessage(failure).toStdString() : "no error");
            // The next round signs up a new user through the same service, so this one has to
            // leave first.
            run(service().signOut());
        }
    }
}

TEST_F(ChatAdminTest, MuteWritesNullForClearedEndsAndCountsOnlyFutureEnds) {
    const User me = signUp();
    const QString saved = run(service().createChat(ChatKind::group, QStringLiteral("Silencio")));
    // Gives the flag and the seconds left until the mute ends as one text, such as "false|3600";
    // an end that is not set reads as "null".
    auto row = [&] {
        return scalar(QStringLiteral("select muted::text || '|' || coalesce(extract(epoch from muted_until - "
                                     "now())::int::text, 'null') from chat_members where chat_id = '%1' and "
                                     "user_id = '%2'")
                          .arg(saved, me.id));
    };
    // Muting without a duration sets the flag and leaves the end empty; a duration does the
    // opposite, with the flag off and only the end set.
    run(service().muteFor(saved, std::nullopt));
    EXPECT_EQ(row(), QStringLiteral("true|null"));
    run(service().muteFor(saved, std::chrono::hours(1)));
    const QStringList timed = row().split(QLatin1Char('|'));
    ASSERT_EQ(timed.size(), 2);
    EXPECT_EQ(timed[0], QStringLiteral("false"));
    // Some time passes between writing the end and reading it, so 30 seconds of difference are
    // accepted.
    EXPECT_NEAR(timed[1].toInt(), 3600, 30);
    // Called with the chat alone it clears both: the end left over from the hour before must be
    // written as null and not merely skipped.
    run(service().setMuted(saved));
    EXPECT_EQ(row(), QStringLiteral("false|null"));

    // A fixed moment is passed in, so the edge can be tested exactly: an end equal to `now`
    // already counts as over, one 60 seconds later still mutes.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    struct Case {
        bool muted;
        std::optional<QDateTime> until;
        bool expected;
    };
    for (const Case& c : {Case{true, std::nullopt, true}, Case{false, std::nullopt, false},
                          Case{false, now.addSecs(60), true}, Case{false, now.addSecs(-60), false},
                          Case{false, now, false}}) {
        EXPECT_EQ(ChatService::isMutedAt(c.muted, c.until, now), c.expected);
    }
}

TEST_F(ChatAdminTest, PostsSeenAreReportedOncePerProcessEvenAfterAFailure) {
    auto author = backend_fixture::signedUpClient(QStringLiteral("Canal"));
    const User me = signUp();
    const QString channel = rpcText(author, QStringLiteral("create_chat"),
                                    {{QStringLiteral("p_kind"), QStringLiteral("channel")},
                                     {QStringLiteral("p_title"), QStringLiteral("Noticias")},
                                     {QStringLiteral("p_members"), QJsonArray{me.id}}});
    const QJsonObject post{{QStringLiteral("chat_id"), channel},
                           {QStringLiteral("sender_id"), author.id()},
                           {QStringLiteral("body"), QStringLiteral("uno")}};
    const QString postId =
        run(author.from(QStringLiteral("messages")).insert(post).select(QStringLiteral("id")).single())
            .value(QStringLiteral("id"))
            .toString();
    auto views = [&] {
        return scalar(QStringLiteral("select views from messages where id = '%1'").arg(postId));
    };
    const QString rpc = QStringLiteral("POST /rest/v1/rpc/mark_posts_seen");
    const qsizetype before = sentCount(rpc);
    // The id is given twice here and once more in the next call, yet a single request goes out and
    // the post counts one view.
    run(service().markPostsSeen(channel, {postId, postId}));
    run(service().markPostsSeen(channel, {postId}));
    EXPECT_EQ(sentCount(rpc), before + 1);
    EXPECT_EQ(views(), QStringLiteral("1"));

    // A malformed id fails the call; the failure is swallowed and the id is not sent again.
    run(service().markPostsSeen(channel, {QStringLiteral("no-es-un-id")}));
    run(service().markPostsSeen(channel, {QStringLiteral("no-es-un-id")}));
    EXPECT_EQ(sentCount(rpc), before + 2);
    // Clearing the caches also forgets which posts were reported, so the same id is sent a third
    // time. The view count stays at 1, so the backend itself does not count this user again.
    service().resetCaches();
    run(service().markPostsSeen(channel, {postId}));
    EXPECT_EQ(sentCount(rpc), before + 3);
    EXPECT_EQ(views(), QStringLiteral("1"));
}

TEST_F(ChatAdminTest, MembersSortOwnerFirstThenByNameJoinsTrimCodesAndRequestsAnswer) {
    auto zoe = backend_fixture::signedUpClient(QStringLiteral("zoe"));
    auto bea = backend_fixture::signedUpClient(QStringLiteral("Bea"));
    auto carl = backend_fixture::signedUpClient(QStringLiteral("Carl"));
    signUp(QStringLiteral("Yo"));
    const QString chat = run(
        service().createChat(ChatKind::group, QStringLiteral("Orden"), {}, {zoe.id(), bea.id(), carl.id()}));
    run(service().setRole(chat, zoe.id(), QStringLiteral("admin")));
    run(service().setRole(chat, bea.id(), QStringLiteral("admin")));
    run(service().setMemberTag(chat, carl.id(), QStringLiteral("diseño")));
    const auto members = run(service().membersWithProfiles(chat));
    QStringList names;
    for (const auto& [m, p] : members) names.append(p.displayName() + QLatin1Char(':') + m.role());
    // Role goes before name: zoe, an admin, stands ahead of Carl, a plain member, though her name
    // sorts after his. Names decide only between equals, as with Bea and zoe.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Yo:owner"), QStringLiteral("Bea:admin"),
                                  QStringLiteral("zoe:admin"), QStringLiteral("Carl:member")}));
    // Stops here on a wrong count, since last() needs a list that is not empty.
    ASSERT_EQ(members.size(), 4);
    EXPECT_EQ(members.last().first.tag(), std::optional<QString>(QStringLiteral("diseño")));

    const QString code = scalar(QStringLiteral("select invite_code from chats where id = '%1'").arg(chat));
    run(service().signOut());
    signUp(QStringLiteral("Otra"));
    // The code is wrapped in blanks and a line break, as pasted text may be; joining must still
    // find the chat and return its id.
    EXPECT_EQ(run(service().joinByCode(QStringLiteral("  ") + code + QStringLiteral("\n"))), chat);
    EXPECT_TRUE(failureOf(service().joinByCode(QStringLiteral("zzzz"))));
    run(service().signOut());

    // A stranger's chat waits for an answer: a failed acceptance does not mark anything read.
    auto stranger = backend_fixture::signedUpClient(QStringLiteral("Desconocido"));
    const User target = signUp(QStringLiteral("Destino"));
    // The stranger opens the chat, so on the target's side it is a request until accepted.
    const QString direct = rpcText(stranger, QStringLiteral("get_or_create_direct_chat"),
                                   {{QStringLiteral("other"), target.id}});
    const QString markRead = QStringLiteral("POST /rest/v1/rpc/mark_read");
    const qsizetype reads = sentCount(markRead);
    EXPECT_TRUE(failureOf(service().acceptRequest(QStringLiteral("00000000-0000-0000-0000-000000000000"))));
    EXPECT_EQ(sentCount(markRead), reads);
    run(service().acceptRequest(direct));
    // Accepting also marks the chat as read, with exactly one request; the failed attempt before
    // it added none.
    EXPECT_EQ(sentCount(markRead), reads + 1);
    EXPECT_EQ(scalar(QStringLiteral("select status from chat_members where chat_id = '%1' and user_id = '%2'")
                         .arg(direct, target.id)),
              QStringLiteral("accepted"));
}
