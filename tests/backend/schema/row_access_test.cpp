// Row access as two real users would meet it through the gateway: private rows stay with their
// owner, forced columns name the caller, protected columns refuse users, and side rows cannot
// be pushed into another chat.

#include <map>

#include "tests/backend/schema/pg_session.h"

namespace schema_test {
namespace {

// Replaces {A}, {B}, {PRIVATE}, {DIRECT} by the fixture's ids (test-made uuids, quoted).
std::string fill(std::string sql, const std::map<std::string, std::string>& ids) {
    // The braces belong to the token, so {POLL} does not match inside {POLL2} and the order of the
    // map does not matter. A brace pair with no matching key stays as written, which the SQL
    // relies on: '{0}' must reach the database as an array literal.
    for (const auto& [key, id] : ids) {
        const std::string token = "{" + key + "}";
        // The search restarts at the beginning after each replacement, so an id that contained its
        // own token would loop forever. Uuids hold no braces. The quotes added here let a token
        // stand where SQL expects a string, as in {DIRECT} || '/1_x.bin'.
        for (size_t at = sql.find(token); at != std::string::npos; at = sql.find(token))
            sql.replace(at, token.size(), "'" + id + "'");
    }
    return sql;
}

// Gives each test two signed-up users, a group with A as its one member and a direct chat of both.
// Tests write SQL with tokens, and asA and asB fill these from ids before running the statement as
// that user. A test that creates more rows stores their ids under new keys, and later statements
// can then name them.
class RowAccessTest : public SchemaTest {
protected:
    void SetUp() override {
        SchemaTest::SetUp();
        // The lines below dereference db, so they must not run when the base set-up left it null.
        if (!db) return;
        a = signUp(*db, "Ana");
        b = signUp(*db, "Beto");
        // A group that only A belongs to, and a direct chat of A and B, made as the backend would.
        privateChat =
            serviceValue("insert into chats (kind, title) values ('group', 'Solo Ana') returning id");
        direct = serviceValue("insert into chats (kind) values ('direct') returning id");
        // One statement adds three memberships: A as owner of the private chat, then A and B as
        // plain members of the direct one, with $2 used twice for A. B gets no row for the private
        // chat, and the tests that expect B to see nothing there depend on that. The closing
        // returning 1 gives serviceValue a value to read.
        serviceValue(
            "insert into chat_members (chat_id, user_id, role) values ($1, $2, 'owner'), ($3, $2, 'member'), "
            "($3, $4, 'member') returning 1",
            {privateChat, a.id, direct, b.id});
        // Assigns the whole map, so keys that tests add must come after SetUp.
        ids = {{"A", a.id}, {"B", b.id}, {"PRIVATE", privateChat}, {"DIRECT", direct}};
    }

    // Tokens are filled at the moment of the call, so a key put into ids earlier in the same test
    // is already known here. SQL that needs a token outside ids has to go through fill and as
    // directly.
    Outcome asA(const std::string& sql) { return as(a, fill(sql, ids)); }
    Outcome asB(const std::string& sql) { return as(b, fill(sql, ids)); }

    User a, b;
    std::string privateChat, direct;
    // Token name without braces to raw id without quotes; fill adds both.
    std::map<std::string, std::string> ids;
};

// One table or situation: A writes a row, then the same read runs for both users and must give A
// at least one row and B none.
struct PrivateCase {
    const char* what;
    const char* write;  // run as A
    const char* read;   // run as A (must see it) and as B (must see nothing)
};

// The cases share one database state and run in order, so rows written by earlier cases are still
// there for later ones. Reads without a where clause, such as the one on contacts, therefore fail
// if B can see any row of that table at all.
TEST_F(RowAccessTest, PrivateRowsStayWithTheirOwner) {
    // A case whose rows already exist from SetUp uses "select 1" as its write, so the loop needs
    // no special path. The reminder and call link inserts name no owner column, so those rows must
    // become A's without being told.
    const PrivateCase cases[] = {
        {"contacts", "insert into contacts (owner_id, contact_id, nickname) values ({A}, {B}, 'amigo')",
         "select contact_id from contacts"},
        // B is the hidden_from user and still must not see A's row: the client reads it unfiltered.
        {"presence hiding", "insert into presence_hidden (owner_id, hidden_from) values ({A}, {B})",
         "select hidden_from from presence_hidden where hidden_from = {B}"},
        {"reminders in a shared chat",
         "insert into reminders (chat_id, remind_at, note) values ({DIRECT}, now() + interval '1 day', "
         "'pagar')",
         "select id from reminders where chat_id = {DIRECT}"},
        {"scheduled messages in a shared chat",
         "insert into scheduled_messages (chat_id, sender_id, body, send_at) "
         "values ({DIRECT}, {A}, 'luego', now() + interval '1 day')",
         "select id from scheduled_messages where chat_id = {DIRECT}"},
        {"folders",
         "insert into chat_folders (user_id, name, chat_ids) values ({A}, 'Trabajo', "
         "array[{DIRECT}]::uuid[])",
         "select id from chat_folders"},
        {"dead-man settings", "insert into dead_man_settings (user_id, enabled, days) values ({A}, false, 7)",
         "select user_id from dead_man_settings"},
        {"unreleased dead-man letters addressed to B",
         "insert into dead_man_letters (recipient_id, chat_id, sealed, key_share) values ({B}, {DIRECT}, "
         "'s', 'k')",
         "select id from dead_man_letters"},
        {"call links", "insert into call_links (name, approval) values ('Reunión', true)",
         "select id from call_links"},
        {"one-time pre-keys",
         "insert into signal_prekeys (user_id, key_id, public_key) values ({A}, 1, 'BQ==')",
         "select key_id from signal_prekeys where user_id = {A}"},
        {"messages of a chat B is not in",
         "insert into messages (chat_id, sender_id, body) values ({PRIVATE}, {A}, 'secreto')",
         "select id from messages where chat_id = {PRIVATE}"},
        {"reactions of a chat B is not in",
         "with m as (insert into messages (chat_id, sender_id, body) values ({PRIVATE}, {A}, 'x') returning "
         "id, chat_id) "
         "insert into reactions (message_id, user_id, chat_id, emoji) select id, {A}, chat_id, '👍' from m",
         "select message_id from reactions where chat_id = {PRIVATE}"},
        {"the chat row and its members", "select 1",
         "select c.id from chats c join chat_members m on m.chat_id = c.id "
         "where c.id = {PRIVATE}"},
        {"attachments of a chat B is not in",
         "insert into storage.objects (bucket_id, name) values ('attachments', {PRIVATE} || '/1_plan.pdf')",
         "select name from storage.objects where bucket_id = 'attachments' and name like {PRIVATE} || '/%'"},
        {"story pictures without a story",
         "insert into storage.objects (bucket_id, name) values ('stories', {A} || '/1_x.jpg')",
         "select name from storage.objects where bucket_id = 'stories' and name like {A} || '/%'"},
        // Last: a block also stops A from writing into the direct chat.
        {"blocks", "insert into blocks (blocker, blocked) values ({A}, {B})", "select blocked from blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT leaves the whole test at the first failed write, since without the row the reads
        // that follow would prove nothing.
        const auto wrote = asA(c.write);
        ASSERT_TRUE(wrote.ok) << wrote.describe();
        const auto mine = asA(c.read);
        ASSERT_TRUE(mine.ok) << mine.describe();
        // This is the control for B's check below: if the read matched nothing even for A, an
        // empty answer for B would say nothing about access. At least one is enough, because a
        // read may also find rows from earlier cases.
        EXPECT_GE(mine.size(), 1u);
        const auto theirs = asB(c.read);
        // B's read has to succeed and come back empty. Row policies hide rows without raising an
        // error, so a permission error here counts as a failure, not as privacy.
        ASSERT_TRUE(theirs.ok) << theirs.describe();
        EXPECT_EQ(theirs.size(), 0u);
    }
}

// An insert by A that claims B as the owner and returns the owner column as it was stored.
struct ForcedCase {
    const char* what;
    const char* insertReturningOwner;  // run as A, naming B as the owner
};

// A false owner is replaced, not refused: the insert must succeed and the stored column must hold
// A's id. This differs from the protected columns below, where the statement itself has to fail or
// touch nothing.
TEST_F(RowAccessTest, InsertedOwnerColumnsNameTheCaller) {
    // The other columns must stay valid once the owner is replaced. The contacts row, for example,
    // is sent as owner B with contact A and ends up as owner A with contact A, so the table has to
    // accept a user as their own contact.
    const ForcedCase cases[] = {
        {"messages.sender_id",
         "insert into messages (chat_id, sender_id, body) values ({DIRECT}, {B}, 'hola') returning "
         "sender_id"},
        {"contacts.owner_id",
         "insert into contacts (owner_id, contact_id) values ({B}, {A}) returning owner_id"},
        {"reminders.user_id",
         "insert into reminders (user_id, chat_id, remind_at) values ({B}, {DIRECT}, now()) returning "
         "user_id"},
        {"scheduled_messages.sender_id",
         "insert into scheduled_messages (chat_id, sender_id, body, send_at) values ({DIRECT}, {B}, 'x', "
         "now() + interval '1 day') "
         "returning sender_id"},
        {"stories.user_id", "insert into stories (user_id, body) values ({B}, 'hola') returning user_id"},
        {"chat_folders.user_id",
         "insert into chat_folders (user_id, name) values ({B}, 'f') returning user_id"},
        {"sticker_packs.owner_id",
         "insert into sticker_packs (owner_id, name) values ({B}, 'p') returning owner_id"},
        {"call_links.owner_id",
         "insert into call_links (owner_id, name) values ({B}, 'l') returning owner_id"},
        {"storage.objects.owner",
         "insert into storage.objects (bucket_id, name, owner) values ('attachments', {DIRECT} || "
         "'/2_a.txt', {B}) returning owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = asA(c.insertReturningOwner);
        ASSERT_TRUE(out.ok) << out.describe();
        // returning reports the row as stored, after any change made before the insert, so this
        // compares the final owner and not the value that was sent.
        EXPECT_EQ(out.at(), a.id);
    }
}

// A statement that A must not be able to carry out, whether it ends in an error or in an update of
// no rows.
struct RefusedCase {
    const char* what;
    const char* sql;  // run as A
};

TEST_F(RowAccessTest, ProtectedColumnsRefuseUsers) {
    // Written by B in the chat that both share, so A can be refused for not being the author and
    // not for being outside the chat.
    const std::string bMessage =
        value(b, fill("insert into messages (chat_id, sender_id, body) values ({DIRECT}, {B}, 'mío') "
                      "returning id",
                      ids));
    ids["BMSG"] = bMessage;
    const RefusedCase cases[] = {
        {"own bot flag", "update profiles set is_bot = true where id = {A}"},
        {"another user's profile", "update profiles set display_name = 'x' where id = {B} returning id"},
        {"last seen is not a public column", "select last_seen from profiles where id = {B}"},
        {"chat encryption flag", "update chats set e2ee = true where id = {DIRECT}"},
        {"chat kind", "update chats set kind = 'channel' where id = {DIRECT}"},
        {"own role", "update chat_members set role = 'owner' where chat_id = {DIRECT} and user_id = {A}"},
        {"own request status",
         "update chat_members set status = 'accepted' where chat_id = {DIRECT} and user_id = {A}"},
        {"chats made by hand", "insert into chats (kind, title) values ('group', 'x')"},
        {"joining by hand", "insert into chat_members (chat_id, user_id) values ({PRIVATE}, {B})"},
        {"system messages",
         "insert into messages (chat_id, sender_id, kind, body) values ({DIRECT}, {A}, 'system', 'Llamada "
         "perdida')"},
        {"message counters", "update messages set views = 99 where id = {BMSG}"},
        {"someone else's message text", "update messages set body = 'cambiado' where id = {BMSG}"},
        {"someone else's message deletion", "update messages set deleted = true where id = {BMSG}"},
        {"events outside the procedures",
         "insert into events (chat_id, created_by, title, starts_at) values ({DIRECT}, {A}, 'x', now())"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = asA(c.sql);
        // A refusal is an error, or an update that touched no row.
        EXPECT_TRUE(!out.ok || out.affected == 0) << "was allowed";
        // An error counts as a refusal only with SQLSTATE 42501, insufficient privilege. Without
        // this check a misspelt column or a broken constraint would pass as protection. An update
        // whose row is filtered out by policy raises no error at all, which is why zero affected
        // rows is accepted above.
        if (!out.ok) {
            EXPECT_EQ(out.sqlstate, "42501") << out.message;
        }
    }
    // The stored values are read back through serviceValue, so the result does not depend on what
    // A may see. The cast to text matters: a Postgres boolean cast to text gives "false", while
    // its plain output is "f".
    EXPECT_EQ(serviceValue(fill("select is_bot::text from profiles where id = {A}", ids)), "false");
    // Covers both attempts on B's message that could have changed its text.
    EXPECT_EQ(serviceValue(fill("select body from messages where id = {BMSG}", ids)), "mío");
    // Checks two cases with one string: role 'member' and status 'accepted' join to
    // "member/accepted". A change to either column by the attempts above would show here.
    EXPECT_EQ(serviceValue(fill(
                  "select role || '/' || status from chat_members where chat_id = {DIRECT} and user_id = {A}",
                  ids)),
              "member/accepted");
}

TEST_F(RowAccessTest, SideRowsMustNameTheChatOfTheirMessageOrEvent) {
    // A belongs to both chats; the side rows point at rows of the direct chat.
    ids["POLL"] = value(a, fill("insert into messages (chat_id, sender_id, kind, body, meta) values "
                                "({DIRECT}, {A}, 'poll', '¿Sí?', "
                                "'{\"options\": [\"sí\", \"no\"]}') returning id",
                                ids));
    // Live locations need a message of kind 'location' to hang on, so the poll cannot serve for
    // that case.
    ids["LOC"] = value(
        a, fill("insert into messages (chat_id, sender_id, kind, meta) values ({DIRECT}, {A}, 'location', "
                "'{\"lat\": 1, \"lng\": 2}') returning id",
                ids));
    // Made through serviceValue because users may not insert events directly, as the previous test
    // checks.
    ids["EVENT"] = serviceValue(fill(
        "insert into events (chat_id, created_by, title, starts_at) values ({DIRECT}, {A}, 'Cena', now()) "
        "returning id",
        ids));
    // The same SQL runs twice per case, and the value given to {CHAT} is the one thing that
    // differs.
    struct Case {
        const char* what;
        const char* sql;  // {CHAT} is the chat the row claims
    };
    const Case cases[] = {
        {"reactions",
         "insert into reactions (message_id, user_id, chat_id, emoji) values ({POLL}, {A}, {CHAT}, '❤')"},
        {"poll votes",
         "insert into poll_votes (message_id, chat_id, user_id, options) values ({POLL}, {CHAT}, {A}, "
         "'{0}')"},
        {"message views",
         "insert into message_views (message_id, chat_id, user_id) values ({POLL}, {CHAT}, {A})"},
        {"live locations",
         "insert into live_locations (message_id, chat_id, user_id, lat, lng) values ({LOC}, {CHAT}, {A}, 1, "
         "2)"},
        {"event answers",
         "insert into event_rsvps (event_id, chat_id, user_id, status) values ({EVENT}, {CHAT}, {A}, "
         "'going')"},
    };
    // The wrong chat is tried first on purpose. If the right row went in first, the second insert
    // could fail as a duplicate, and that would look like the refusal this test wants.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy keeps CHAT out of the shared ids, so neither run can pick up the other's chat.
        auto wrong = ids;
        // A owns this chat and is also in the direct one, so a lack of membership cannot explain
        // the refusal. What is wrong is that the message or event belongs to a different chat.
        wrong["CHAT"] = privateChat;
        const auto injected = as(a, fill(c.sql, wrong));
        EXPECT_FALSE(injected.ok) << "a row was placed in another chat";
        auto right = ids;
        right["CHAT"] = direct;
        // Shows that the statement itself is valid, so the failure above came from the chat id and
        // not from a bad column or value.
        const auto placed = as(a, fill(c.sql, right));
        EXPECT_TRUE(placed.ok) << placed.describe();
    }
}

// The part before the first slash decides: a chat id for attachments, a user id for avatars,
// stickers and stories. B may write under the direct chat and under B's own id, and nowhere else
// in these cases.
TEST_F(RowAccessTest, StoragePathsAreCheckedByTheirFirstSegment) {
    struct Case {
        const char* what;
        const char* bucketAndName;  // bucket, then the name expression
        bool allowedForB;
    };
    // The second part is an SQL expression, not a finished path. With B's id filled in, {B} ||
    // '/avatar_1.png' becomes the quoted id joined to the rest, so the first segment is exactly
    // that id. The last case has a first segment that is not a uuid and must be refused too.
    const Case cases[] = {
        {"attachment into a chat B is not in", "'attachments', {PRIVATE} || '/1_x.bin'", false},
        {"attachment into B's own chat", "'attachments', {DIRECT} || '/1_x.bin'", true},
        {"avatar under A's folder", "'avatars', {A} || '/avatar_1.png'", false},
        {"avatar under B's folder", "'avatars', {B} || '/avatar_1.png'", true},
        {"sticker under A's folder", "'stickers', {A} || '/p/1.png'", false},
        {"story picture under A's folder", "'stories', {A} || '/1_x.jpg'", false},
        {"a path that is no chat id", "'attachments', 'nada/1_x.bin'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is joined before asB fills the tokens, so those inside bucketAndName are
        // replaced as well.
        const auto out = asB(std::string("insert into storage.objects (bucket_id, name) values (") +
                             c.bucketAndName + ")");
        EXPECT_EQ(out.ok, c.allowedForB) << out.describe();
    }
}

TEST_F(RowAccessTest, ViewOncePhotoCanBeFetchedOnlyUntilItsViewIsRecorded) {
    const std::string path = direct + "/1_foto.jpg";
    ASSERT_TRUE(
        asA("insert into storage.objects (bucket_id, name) values ('attachments', {DIRECT} || '/1_foto.jpg')")
            .ok);
    // attachment_path must equal the name of the stored object, because that is what ties the file
    // to its view-once message. A different spelling on either side would leave the object without
    // that link.
    ids["PHOTO"] =
        value(a, fill("insert into messages (chat_id, sender_id, kind, attachment_path, view_once) "
                      "values ({DIRECT}, {A}, 'image', {DIRECT} || '/1_foto.jpg', true) returning id",
                      ids));
    // One read serves all three checks below, so a changed result comes from the recorded view or
    // from the user asking, not from a different query.
    const std::string canSign =
        "select name from storage.objects where bucket_id = 'attachments' and name = {DIRECT} || "
        "'/1_foto.jpg'";
    // Must run before the view is recorded: it shows that B could reach the photo at first, so the
    // later zero means access was lost.
    EXPECT_EQ(asB(canSign).size(), 1u);
    // B records the view in B's own name. The conflict clause lets a repeated insert succeed
    // without adding a second row.
    ASSERT_TRUE(
        asB("insert into message_views (message_id, chat_id, user_id) values ({PHOTO}, {DIRECT}, {B}) "
            "on conflict do nothing")
            .ok);
    EXPECT_EQ(asB(canSign).size(), 0u) << "a second opening must fail";
    EXPECT_EQ(asA(canSign).size(), 1u) << "the sender keeps the photo";
}

}  // namespace
}  // namespace schema_test

namespace schema_test {
namespace {

// An upsert or update may change a side row's content, never the story, chat, message or
// recipient it belongs to: that would get round the insert policies.
TEST_F(RowAccessTest, UpdatesCannotMoveRowsElsewhere) {
    ids["POLL"] = value(
        a,
        fill("insert into messages (chat_id, sender_id, kind, body) values ({DIRECT}, {A}, 'poll', '¿Sí?') "
             "returning id",
             ids));
    // A second poll in the same chat by the same author. Moving a vote from one to the other keeps
    // the chat id correct, so a check of the chat alone would not stop it.
    ids["POLL2"] = value(
        a,
        fill("insert into messages (chat_id, sender_id, kind, body) values ({DIRECT}, {A}, 'poll', '¿No?') "
             "returning id",
             ids));
    // No kind is given, so this is an ordinary message in the same chat, used as a target that
    // cannot take votes.
    ids["TEXT"] = value(
        a, fill("insert into messages (chat_id, sender_id, body) values ({DIRECT}, {A}, 'hola') returning id",
                ids));
    ids["MINE"] =
        value(a, "insert into stories (user_id, body) values ('" + a.id + "', 'visible') returning id");
    // A story of a third person whom B does not know: B may not view it.
    const User c = signUp(*db, "Ciro");
    // Written by the third user, so the story exists and its id is valid: the move has to fail
    // because of who may view it, not because the id is unknown.
    ids["HIDDEN"] =
        value(c, "insert into stories (user_id, body) values ('" + c.id + "', 'oculta') returning id");
    ids["C"] = c.id;
    // setup puts B's row in place or is "select 1" when an earlier case already did; move then
    // tries to point that row elsewhere.
    struct Case {
        const char* what;
        const char* setup;  // as B, must succeed
        const char* move;   // as B, must be refused
    };
    // Order matters. The first poll vote stays on POLL because its move is refused, and the next
    // two cases work on that same vote. The upsert meets it on (message_id, user_id) and so takes
    // the update branch, where it tries to set POLL2. The second key share case likewise reuses
    // the share stored by the first.
    const Case cases[] = {
        {"story view to a story B may not see",
         "insert into story_views (story_id, user_id) values ({MINE}, {B})",
         "update story_views set story_id = {HIDDEN} where story_id = {MINE}"},
        {"poll vote to another poll",
         "insert into poll_votes (message_id, chat_id, user_id, options) values ({POLL}, {DIRECT}, {B}, "
         "'{0}')",
         "update poll_votes set message_id = {POLL2} where message_id = {POLL}"},
        {"poll vote to a message that is no poll", "select 1",
         "update poll_votes set message_id = {TEXT} where message_id = {POLL}"},
        {"poll vote upserted onto another poll", "select 1",
         "insert into poll_votes (message_id, chat_id, user_id, options) values ({POLL}, {DIRECT}, {B}, "
         "'{1}') "
         "on conflict (message_id, user_id) do update set message_id = {POLL2}"},
        {"reaction to another message",
         "insert into reactions (message_id, user_id, chat_id, emoji) values ({POLL}, {B}, {DIRECT}, '❤')",
         "update reactions set message_id = {TEXT} where message_id = {POLL}"},
        {"key share to someone outside the chat",
         "insert into group_key_shares (chat_id, sender_id, recipient_id, key_id, cipher) values ({DIRECT}, "
         "{B}, {A}, 1, 'x')",
         "update group_key_shares set recipient_id = {C} where chat_id = {DIRECT}"},
        {"key share to a chat B is not in", "select 1",
         "update group_key_shares set chat_id = {PRIVATE} where chat_id = {DIRECT}"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto setup = asB(k.setup);
        ASSERT_TRUE(setup.ok) << setup.describe();
        const auto moved = asB(k.move);
        // The statement must raise an error. Unlike in the protected column test, an update that
        // matches no row counts as a failure here, since it would succeed. That also exposes a
        // case whose row was never set up.
        EXPECT_FALSE(moved.ok) << "the row moved";
    }
    // Content still changes in place.
    EXPECT_TRUE(asB("update poll_votes set options = '{1}' where message_id = {POLL}").ok);
    // B's reaction from the cases above already exists, so this goes to the update branch. It
    // assigns message_id the value it already has, and that must pass: the rule is about a changed
    // target, not about the column being mentioned.
    EXPECT_TRUE(
        asB("insert into reactions (message_id, user_id, chat_id, emoji) values ({POLL}, {B}, {DIRECT}, '👍') "
            "on conflict (message_id, user_id) do update set emoji = excluded.emoji, message_id = "
            "excluded.message_id")
            .ok);
}

// In an end-to-end encrypted chat only cipher texts of what people write are stored; what the
// clients send in clear there (reactions, votes, views) still goes in.
TEST_F(RowAccessTest, EncryptedChatsRefusePlainContent) {
    // Users may not set this flag, so it is switched on through serviceValue. The private chat
    // stays plain and serves as the counterpart in the cases that expect clear text to be
    // accepted.
    serviceValue("update chats set e2ee = true where id = $1 returning 1", {direct});
    // A's saved chat is not created in SetUp, so it has to exist after sign-up. The note cases
    // find it with the same condition. If it were missing, their insert from a select would add no
    // rows and succeed, and the plain note case would then fail.
    serviceValue(
        "update chats set e2ee = true where kind = 'saved' and id in (select chat_id from chat_members where "
        "user_id = $1) "
        "returning 1",
        {a.id});
    ids["LOC"] = value(
        a, fill("insert into messages (chat_id, sender_id, kind, cipher) values ({DIRECT}, {A}, 'location', "
                "'s1:2:QQ==') returning id",
                ids));
    // A poll whose content is a cipher. The edit, deletion, reaction and vote cases all work on
    // this one message.
    ids["SEALED"] = value(a, fill("insert into messages (chat_id, sender_id, kind, cipher) values ({DIRECT}, "
                                  "{A}, 'poll', 's1:3:QUFB') "
                                  "returning id",
                                  ids));
    // allowed is the expected outcome, so accepted and refused forms of the same kind of row can
    // stand side by side in the table.
    struct Case {
        const char* what;
        const char* sql;  // as A
        bool allowed;
    };
    // Some cases depend on earlier ones. The place under its live key must be stored before the
    // attempt to move it in clear, because an update that found no row would succeed. The reaction
    // and the vote come after the deletion, so they are expected to be accepted on a message
    // already marked deleted.
    const Case cases[] = {
        {"plain text", "insert into messages (chat_id, sender_id, body) values ({DIRECT}, {A}, 'hola')",
         false},
        {"text beside a cipher",
         "insert into messages (chat_id, sender_id, body, cipher) values ({DIRECT}, {A}, 'hola', "
         "'s1:2:QQ==')",
         false},
        {"meta in clear",
         "insert into messages (chat_id, sender_id, kind, meta, cipher) values ({DIRECT}, {A}, 'sticker', "
         "'{\"path\": \"x\"}', 'g1:QQ==')",
         false},
        {"forward name in clear",
         "insert into messages (chat_id, sender_id, forwarded_from, cipher) values ({DIRECT}, {A}, 'Luis', "
         "'s1:2:QQ==')",
         false},
        {"cipher without a known prefix",
         "insert into messages (chat_id, sender_id, cipher) values ({DIRECT}, {A}, 'hola')", false},
        {"file name in clear",
         "insert into messages (chat_id, sender_id, kind, cipher, attachment_path, attachment_name, "
         "attachment_mime) values "
         "({DIRECT}, {A}, 'file', 's1:2:QQ==', {DIRECT} || '/1_a.bin', 'nomina.pdf', 'application/pdf')",
         false},
        {"sealed text",
         "insert into messages (chat_id, sender_id, cipher) values ({DIRECT}, {A}, 's1:2:QQ==')", true},
        {"self-sealed note",
         "insert into messages (chat_id, sender_id, cipher) select chat_id, {A}, 'l1:QUJD' from chat_members "
         "m "
         "join chats c on c.id = m.chat_id where m.user_id = {A} and c.kind = 'saved'",
         true},
        {"plain note",
         "insert into messages (chat_id, sender_id, body) select chat_id, {A}, 'nota' from chat_members m "
         "join chats c on c.id = m.chat_id where m.user_id = {A} and c.kind = 'saved'",
         false},
        {"sealed file",
         "insert into messages (chat_id, sender_id, kind, cipher, attachment_path, attachment_name, "
         "attachment_mime) values "
         "({DIRECT}, {A}, 'file', 'g1:QQ==', {DIRECT} || '/2_cifrado.bin', 'cifrado.bin', "
         "'application/octet-stream')",
         true},
        {"plain edit", "update messages set body = 'editado' where id = {SEALED}", false},
        {"sealed edit", "update messages set cipher = 's1:2:Qg==', edited_at = now() where id = {SEALED}",
         true},
        {"deletion", "update messages set deleted = true where id = {SEALED}", true},
        {"plain scheduled text",
         "insert into scheduled_messages (chat_id, sender_id, body, send_at) values ({DIRECT}, {A}, 'luego', "
         "now() + interval '1 day')",
         false},
        {"sealed scheduled text",
         "insert into scheduled_messages (chat_id, sender_id, cipher, send_at) values ({DIRECT}, {A}, "
         "'s1:2:QQ==', now() + interval '1 day')",
         true},
        {"plain reminder note",
         "insert into reminders (chat_id, remind_at, note) values ({DIRECT}, now() + interval '1 day', "
         "'pagar')",
         false},
        {"sealed reminder note",
         "insert into reminders (chat_id, remind_at, note, cipher) values ({DIRECT}, now() + interval '1 "
         "day', '', 'QUJD')",
         true},
        {"plain reminder in a plain chat",
         "insert into reminders (chat_id, remind_at, note) values ({PRIVATE}, now() + interval '1 day', "
         "'pagar')",
         true},
        {"place in clear",
         "insert into live_locations (message_id, chat_id, user_id, lat, lng) values ({LOC}, {DIRECT}, {A}, "
         "40.4, -3.7)",
         false},
        {"place under its live key",
         "insert into live_locations (message_id, chat_id, user_id, cipher) values ({LOC}, {DIRECT}, {A}, "
         "'QUJD')",
         true},
        {"place moved in clear", "update live_locations set lat = 40.5, lng = -3.6 where message_id = {LOC}",
         false},
        {"reaction",
         "insert into reactions (message_id, user_id, chat_id, emoji) values ({SEALED}, {A}, {DIRECT}, '❤')",
         true},
        {"poll vote",
         "insert into poll_votes (message_id, chat_id, user_id, options) values ({SEALED}, {DIRECT}, {A}, "
         "'{0}')",
         true},
        {"plain text in a plain chat",
         "insert into messages (chat_id, sender_id, body) values ({PRIVATE}, {A}, 'hola')", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto out = asA(k.sql);
        // EXPECT lets the remaining cases run after a mismatch, so one run lists all the forms
        // that behave differently.
        EXPECT_EQ(out.ok, k.allowed) << out.describe();
        if (!k.allowed) {
            // SQLSTATE 22023 is invalid parameter value. It separates a refusal of the content
            // from one for lack of rights, which would be 42501: A is a member here and may write,
            // but not in clear.
            EXPECT_EQ(out.sqlstate, "22023");
        }
    }
}

// Read times of others reach a member only while their owner sends read receipts; the owner's
// own unread count keeps the real one.
TEST_F(RowAccessTest, ReadTimesFollowReadReceipts) {
    // Gives B something unread. The id is not needed, because the checks look at B's membership
    // row and at the chat list.
    value(a,
          fill("insert into messages (chat_id, sender_id, body) values ({DIRECT}, {A}, 'uno') returning id",
               ids));
    // Switched off before mark_read, so the read itself happens while receipts are off.
    ASSERT_TRUE(asB("update profiles set read_receipts = false where id = {B}").ok);
    ASSERT_TRUE(asB("select mark_read({DIRECT})").ok);
    const char* seenByA = "select last_read_at from chat_members where chat_id = {DIRECT} and user_id = {B}";
    // The membership row must stay visible to A with just its time blanked. Without this check a
    // hidden row could be mistaken for a hidden time.
    EXPECT_EQ(asA(seenByA).size(), 1u);
    EXPECT_TRUE(asA(seenByA).isNull()) << "B reads with receipts off";
    // Proves that mark_read took effect: A's message no longer counts as unread for B. Otherwise
    // the null seen by A could simply mean that nothing had been recorded.
    EXPECT_EQ(asB("select unread::text from my_chats() where id = {DIRECT}").at(), "0")
        << "B's own count knows";
    // The chat list must agree with the membership row, or A could learn from it what the null
    // time conceals.
    EXPECT_EQ(asA("select last_read_by_other::text from my_chats() where id = {DIRECT}").at(), "false");

    // No second mark_read is made, so the time that appears now was stored all along and was
    // merely withheld from A while receipts were off.
    ASSERT_TRUE(asB("update profiles set read_receipts = true where id = {B}").ok);
    EXPECT_FALSE(asA(seenByA).isNull()) << "receipts on again show the real time";
    // The setting counts at the moment A reads, not at the moment B read the chat, so a time that
    // A has already seen disappears again.
    ASSERT_TRUE(asB("update profiles set read_receipts = false where id = {B}").ok);
    EXPECT_TRUE(asA(seenByA).isNull()) << "switching off hides the time already shown";
}

}  // namespace
}  // namespace schema_test
