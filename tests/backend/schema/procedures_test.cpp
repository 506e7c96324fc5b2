// The remote procedures as signed-in users call them: results, rights and side effects.

#include <map>

#include "tests/backend/schema/pg_session.h"

namespace schema_test {
namespace {

// Three new accounts with no contacts or shared chats. C mostly plays the outsider, so a test that
// lets C in does so explicitly.
class ProceduresTest : public SchemaTest {
protected:
    void SetUp() override {
        SchemaTest::SetUp();
        // Without a backend db is null here, and signUp needs a connection.
        if (!db) return;
        a = signUp(*db, "Ana");
        b = signUp(*db, "Beto");
        c = signUp(*db, "Carla");
    }

    // The caller's side matters: "from" opens the chat, and "to" gets it as a request unless
    // "from" is already a contact. Calling it again for the same pair gives the same id.
    std::string direct(const User& from, const User& to) {
        return value(from, "select get_or_create_direct_chat($1::uuid)", {to.id});
    }
    // For messages that must be accepted, since value() records any error. Tests of a refused
    // message call as() and compare the sqlstate.
    std::string send(const User& who, const std::string& chat, const std::string& body) {
        return value(who, "insert into messages (chat_id, sender_id, body) values ($1, $2, $3) returning id",
                     {chat, who.id, body});
    }
    // One column of the caller's my_chats() row for a chat.
    std::string summary(const User& who, const std::string& chat, const std::string& column) {
        // The column is pasted into the SQL, so it may be an expression such as
        // secret_keys->>'id'. There the cast applies to the key literal only, which does no harm
        // because ->> already yields text.
        const auto out = as(who, "select " + column + "::text from my_chats() where id = $1", {chat});
        EXPECT_TRUE(out.ok) << out.describe();
        // Checked separately because a missing row and a null column would both come back as an
        // empty string.
        EXPECT_EQ(out.size(), 1u) << column << " of " << chat;
        return out.at();
    }
    // The fixed values 7, 1, 'spk' and 'sig' are compared again in the pre-key test, so change
    // them together. Publishing twice replaces the identity key and leaves the other columns as
    // they were.
    void publishKeys(const User& who, const std::string& identity) {
        const auto out =
            as(who,
               "insert into signal_identities (user_id, registration_id, identity_key, signed_prekey_id, "
               "signed_prekey, signed_prekey_sig, e2ee_v) values ($1, 7, $2, 1, 'spk', 'sig', 4) "
               "on conflict (user_id) do update set identity_key = excluded.identity_key",
               {who.id, identity});
        ASSERT_TRUE(out.ok) << out.describe();
    }

    User a, b, c;
};

TEST_F(ProceduresTest, MyChatsSummarisesEveryChatForEachMember) {
    // The spaces around the title are deliberate: the table below expects "Equipo", so the server
    // has to trim it.
    const std::string group =
        value(a, "select create_chat('group', '  Equipo ', 'Los de siempre', array[$1]::uuid[])", {b.id});
    const std::string dm = direct(a, b);
    send(a, dm, "hola");
    send(a, dm, "¿estás?");
    send(a, group, "mira esto @" + b.username);

    // One cell of one member's chat list. The pointers refer to the fixture's users and to ids
    // declared before the table; the value is a std::string because some are ids known only at run
    // time.
    struct Expect {
        const User* who;
        const std::string* chat;
        const char* column;
        std::string value;
    };
    // Nothing in this test creates the saved chat; it is there from sign-up on.
    const std::string saved = value(b, "select id::text from my_chats() where kind = 'saved'");
    // The same chat reads differently for each side. A direct chat takes the other person's name
    // as its title, B's two unread messages count as 0 for A, who wrote them, and the pending
    // request shows up as "status" for B but as "other_status" for A.
    const Expect expected[] = {
        {&b, &dm, "kind", "direct"},
        {&b, &dm, "title", "Ana"},
        {&b, &dm, "other_user_id", a.id},
        {&b, &dm, "status", "pending"},  // B keeps no contact of A: a message request
        {&b, &dm, "unread", "2"},
        {&b, &dm, "last_body", "¿estás?"},
        {&b, &dm, "last_sender", a.id},
        {&b, &group, "title", "Equipo"},
        {&b, &group, "role", "member"},
        {&b, &group, "member_count", "2"},
        {&b, &group, "unread", "1"},
        {&b, &group, "unread_mentions", "1"},
        {&b, &group, "description", "Los de siempre"},
        {&b, &saved, "title", "Notas"},
        {&b, &saved, "role", "owner"},
        {&a, &dm, "title", "Beto"},
        {&a, &dm, "other_status", "pending"},
        {&a, &dm, "unread", "0"},
        {&a, &dm, "last_read_by_other", "false"},
        {&a, &group, "role", "owner"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(e.column) + " for " + (e.who == &a ? "A" : "B"));
        EXPECT_EQ(summary(*e.who, *e.chat, e.column), e.value);
    }
    // The direct chat, the group and the saved notes, with no row doubled by the joins or counts
    // behind them.
    EXPECT_EQ(value(b, "select count(*)::text from my_chats()"), "3");

    // One call changes both views: B's unread count drops to 0 and A learns that the message was
    // read.
    ASSERT_TRUE(as(b, "select mark_read($1)", {dm}).ok);
    EXPECT_EQ(summary(b, dm, "unread"), "0");
    EXPECT_EQ(summary(a, dm, "last_read_by_other"), "true");
    // B has still read the messages, so the flag going back to false shows that the setting
    // applies when the list is read, even to earlier reads.
    ASSERT_TRUE(as(b, "update profiles set read_receipts = false where id = $1", {b.id}).ok);
    EXPECT_EQ(summary(a, dm, "last_read_by_other"), "false") << "read receipts switched off";

    // An outsider gets an empty result and not an error, so the row count is what to check.
    EXPECT_EQ(as(c, "select id from chat_summary($1)", {group}).size(), 0u) << "not a member";
    EXPECT_EQ(as(b, "select id from chat_summary($1)", {group}).size(), 1u);
}

TEST_F(ProceduresTest, CreateChatChecksKindTitleAndMembers) {
    struct Case {
        const char* kind;
        const char* title;
        bool withB;
        const char* sqlstate;  // "" = created
    };
    // 22023 is PostgreSQL's code for an invalid parameter value. It is expected for a title made
    // only of spaces, for the two kinds that cannot be created this way, and for a secret chat
    // between members without keys. That last row depends on the keys being published only after
    // the loop.
    const Case cases[] = {
        {"group", "Equipo", true, ""},   {"channel", "Noticias", false, ""},
        {"group", "   ", true, "22023"}, {"direct", "x", true, "22023"},
        {"saved", "x", false, "22023"},  {"secret", "", true, "22023"},  // nobody has published keys yet
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.kind) + " '" + k.title + "'");
        // The members go in as the text of a PostgreSQL array, "{id}" or "{}", and the cast turns
        // it into uuid[].
        const auto out = as(a, "select create_chat($1, $2, '', $3::uuid[])",
                            {k.kind, k.title, k.withB ? "{" + b.id + "}" : "{}"});
        // Compared before the early exit, so a refused case is checked for its code and a created
        // one for having none.
        EXPECT_EQ(out.sqlstate, k.sqlstate) << out.message;
        if (!out.ok) continue;
        const std::string chat = out.at();
        EXPECT_EQ(value(a, "select role from chat_members where chat_id = $1 and user_id = $2", {chat, a.id}),
                  "owner");
        // The creator is a member without being listed: with B that makes 2, alone 1.
        EXPECT_EQ(value(a, "select count(*)::text from chat_members where chat_id = $1", {chat}),
                  k.withB ? "2" : "1");
        EXPECT_FALSE(value(a, "select invite_code from chats where id = $1", {chat}).empty());
    }

    // With both identities published, the kind refused in the loop is accepted, here even with an
    // empty title.
    publishKeys(a, "BAAA");
    publishKeys(b, "BBBB");
    const std::string secret = value(a, "select create_chat('secret', '', '', array[$1]::uuid[])", {b.id});
    EXPECT_EQ(summary(a, secret, "e2ee"), "true");
    // secret_keys maps each member's id to that member's identity key. Using a different key for
    // each shows that they are not swapped.
    EXPECT_EQ(summary(a, secret, "secret_keys->>'" + b.id + "'"), "BBBB");
    EXPECT_EQ(summary(a, secret, "secret_keys->>'" + a.id + "'"), "BAAA");
}

TEST_F(ProceduresTest, DirectChatIsOnePerPairAndARequestUnlessKnown) {
    const std::string first = direct(a, b);
    // The order of the pair must not matter either, so B opening a chat with A lands in the same
    // one.
    EXPECT_EQ(direct(a, b), first);
    EXPECT_EQ(direct(b, a), first);
    // Counts direct chats that have both users as members, as the service role, so that a
    // duplicate hidden from A and B would still be found.
    EXPECT_EQ(
        serviceValue(
            "select count(*)::text from chats c where c.kind = 'direct' and "
            "(select count(*) from chat_members m where m.chat_id = c.id and m.user_id in ($1, $2)) = 2",
            {a.id, b.id}),
        "1");
    EXPECT_EQ(summary(b, first, "status"), "pending");

    // C keeps A as a contact, so A's first message to C is no request.
    ASSERT_TRUE(as(c, "insert into contacts (owner_id, contact_id) values ($1, $2)", {c.id, a.id}).ok);
    // The contact has to exist before the chat is opened, because the expected status is the one
    // given at creation.
    const std::string known = direct(a, c);
    EXPECT_EQ(summary(c, known, "status"), "accepted");

    ASSERT_TRUE(as(b, "select accept_request($1)", {first}).ok);
    EXPECT_EQ(summary(b, first, "status"), "accepted");
}

TEST_F(ProceduresTest, DeleteChatLeavesHidesOrRemoves) {
    const std::string group =
        value(a, "select create_chat('group', 'Equipo', '', array[$1, $2]::uuid[])", {b.id, c.id});
    // C is made admin so that the heir is clear when the owner leaves: the expected successor is
    // C, not the plain member B.
    ASSERT_TRUE(as(a, "select set_member_role($1, $2, 'admin')", {group, c.id}).ok);

    // 42501 is PostgreSQL's code for insufficient privilege. B is a plain member, and the second
    // argument, true, asks for deletion for everyone.
    EXPECT_EQ(as(b, "select delete_chat($1, true)", {group}).sqlstate, "42501")
        << "only the owner deletes for all";
    // With false the owner merely leaves. The group lives on, and C can then delete it for
    // everyone as its new owner.
    ASSERT_TRUE(as(a, "select delete_chat($1, false)", {group}).ok);
    EXPECT_EQ(as(a, "select id from my_chats() where id = $1", {group}).size(), 0u);
    EXPECT_EQ(summary(c, group, "role"), "owner") << "the admin inherits the group";
    ASSERT_TRUE(as(c, "select delete_chat($1, true)", {group}).ok);
    EXPECT_EQ(serviceValue("select count(*)::text from chats where id = $1", {group}), "0");

    const std::string dm = direct(a, b);
    // A opened this chat, so B has a request to answer first. The same insert succeeds through
    // send() once it is accepted.
    EXPECT_EQ(
        as(b, "insert into messages (chat_id, sender_id, body) values ($1, $2, 'x')", {dm, b.id}).sqlstate,
        "42501")
        << "a request is answered before writing";
    ASSERT_TRUE(as(b, "select accept_request($1)", {dm}).ok);
    send(b, dm, "hola");
    ASSERT_TRUE(as(a, "select delete_chat($1, false)", {dm}).ok);
    EXPECT_EQ(as(a, "select id from my_chats() where id = $1", {dm}).size(), 0u) << "deleted for me";
    EXPECT_EQ(as(b, "select id from my_chats() where id = $1", {dm}).size(), 1u) << "B keeps it";
    send(b, dm, "¿sigues ahí?");
    // Exactly 1: the "hola" from before the deletion must not be counted again when the chat comes
    // back.
    EXPECT_EQ(summary(a, dm, "unread"), "1") << "a new message brings it back";
    // In a direct chat, true removes the messages for both sides. The service role does the
    // counting so that a merely hidden message would still be noticed.
    ASSERT_TRUE(as(a, "select delete_chat($1, true)", {dm}).ok);
    EXPECT_EQ(serviceValue("select count(*)::text from messages where chat_id = $1", {dm}), "0");
}

TEST_F(ProceduresTest, EncryptionTurnsOnWhenEveryMemberHasKeys) {
    const std::string dm = direct(a, b);
    // Three calls walk through the states: no keys, only A's, then both. Only the last may turn
    // encryption on.
    EXPECT_EQ(value(a, "select ensure_chat_e2ee($1)::text", {dm}), "false");
    publishKeys(a, "BAAA");
    EXPECT_EQ(value(a, "select ensure_chat_e2ee($1)::text", {dm}), "false");
    publishKeys(b, "BBBB");
    EXPECT_EQ(value(a, "select ensure_chat_e2ee($1)::text", {dm}), "true");
    // Read by B from the chat itself, so the answer given to A was also stored.
    EXPECT_EQ(value(b, "select e2ee::text from chats where id = $1", {dm}), "true");
    // The chat is encrypted by now, and yet an outsider is told false instead of getting an error.
    EXPECT_EQ(value(c, "select ensure_chat_e2ee($1)::text", {dm}), "false") << "not a member";
    EXPECT_EQ(value(a, "select identity_of($1)", {b.id}), "BBBB");
}

TEST_F(ProceduresTest, ClaimPrekeyBundleHandsOutOnePrekeyAtATime) {
    publishKeys(b, "BBBB");
    // The key ids are inserted as 5, 3, 9 so that handing them out in insertion order would be
    // told apart from the expected lowest id first.
    ASSERT_TRUE(
        as(b,
           "insert into signal_prekeys (user_id, key_id, public_key) values ($1, 5, 'k5'), ($1, 3, 'k3'), "
           "($1, 9, 'k9')",
           {b.id})
            .ok);
    // The function returns one JSON value, aliased b, and the query unpacks it. Columns 2 and 3
    // hold the one-time pre-key, the only part that runs out.
    const char* bundle =
        "select b->>'identity_key', b->>'registration_id', b->>'prekey_id', b->>'prekey', "
        "b->>'signed_prekey_id', b->>'signed_prekey', b->>'signed_prekey_sig' "
        "from claim_prekey_bundle($1::uuid) b";
    const auto first = as(a, bundle, {b.id});
    ASSERT_TRUE(first.ok) << first.describe();
    EXPECT_EQ(first.at(0, 0), "BBBB");
    EXPECT_EQ(first.at(0, 1), "7");
    EXPECT_EQ(first.at(0, 2), "3");
    EXPECT_EQ(first.at(0, 3), "k3");
    EXPECT_EQ(first.at(0, 4), "1");
    EXPECT_EQ(first.at(0, 5), "spk");
    EXPECT_EQ(first.at(0, 6), "sig");
    // The pre-key that was handed out is gone from B's own table, so a second caller cannot be
    // given it again.
    EXPECT_EQ(
        value(b,
              "select string_agg(key_id::text, ',' order by key_id) from signal_prekeys where user_id = $1",
              {b.id}),
        "5,9");
    EXPECT_EQ(as(a, bundle, {b.id}).at(0, 2), "5");
    // A different caller draws from the same stock: 3 and 5 went to A, so C gets 9 and nothing is
    // left.
    EXPECT_EQ(as(c, bundle, {b.id}).at(0, 2), "9");
    const auto empty = as(a, bundle, {b.id});
    EXPECT_EQ(empty.at(0, 0), "BBBB") << "the signed pre-key still serves";
    // at() would give an empty string for these anyway; isNull() shows that the bundle did come
    // back, without a one-time key.
    EXPECT_TRUE(empty.isNull(0, 2));
    EXPECT_TRUE(empty.isNull(0, 3));
    EXPECT_TRUE(as(a, "select claim_prekey_bundle($1::uuid)", {c.id}).isNull()) << "no published keys";
}

TEST_F(ProceduresTest, ClaimDeviceKeepsOneDevicePerAccount) {
    // The steps form one sequence on A's account, and each depends on the state left by those
    // before it.
    struct Step {
        const char* action;  // "claim" or "release"
        const char* device;
        bool ok;
    };
    // The first device holds the claim, so the second is refused, while the holder may claim
    // again. After its release the second gets in, and now the first is the one turned away.
    const Step steps[] = {
        {"claim", "aaaaaaaaaaaaaaaa", true}, {"claim", "bbbbbbbbbbbbbbbb", false},
        {"claim", "aaaaaaaaaaaaaaaa", true}, {"release", "aaaaaaaaaaaaaaaa", true},
        {"claim", "bbbbbbbbbbbbbbbb", true}, {"claim", "aaaaaaaaaaaaaaaa", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.action) + " " + s.device);
        // A release has no answer to compare; it only has to succeed.
        if (std::string(s.action) == "release") {
            ASSERT_TRUE(as(a, "select release_device($1)", {s.device}).ok);
            continue;
        }
        const auto out =
            as(a, "select r->>'ok', r->>'platform', r->>'last_seen' from claim_device($1, 'windows') r",
               {s.device});
        ASSERT_TRUE(out.ok) << out.describe();
        EXPECT_EQ(out.at(0, 0), s.ok ? "true" : "false");
        // A refusal also says what holds the account, its platform and when it was last seen.
        if (!s.ok) {
            EXPECT_EQ(out.at(0, 1), "windows");
            EXPECT_FALSE(out.at(0, 2).empty());
        }
    }
    // After 7 silent days the holder gives way.
    serviceValue(
        "update device_claims set last_seen = now() - interval '8 days' where user_id = $1 returning 1",
        {a.id});
    // The second device still holds the claim from the last steps. Moved back 8 days, it is past
    // the limit of 7, so a third one gets in without a release.
    EXPECT_EQ(value(a, "select claim_device('cccccccccccccccc', 'windows')->>'ok'"), "true");
}

TEST_F(ProceduresTest, CallsRingJoinAndEndWithNotesInTheChat) {
    const std::string dm = direct(a, b);
    // The request is accepted first, so that both sides are full members of the chat before anyone
    // calls.
    ASSERT_TRUE(as(b, "select accept_request($1)", {dm}).ok);
    const std::string call = value(a, "select start_call($1, true)", {dm});
    // Joined with || a boolean becomes "true" or "false". The call rings as a video call and names
    // A as the one who started it.
    EXPECT_EQ(
        value(b, "select status || '/' || video || '/' || started_by from calls where id = $1::uuid", {call}),
        "ringing/true/" + a.id);
    EXPECT_EQ(value(a, "select start_call($1, true)", {dm}), call) << "the open call is joined, not doubled";
    EXPECT_EQ(as(c, "select start_call($1, false)", {dm}).sqlstate, "42501");

    // Joining by the other side is what moves the call from ringing to active and fills
    // answered_at.
    ASSERT_TRUE(as(b, "select join_call($1::uuid)", {call}).ok);
    EXPECT_EQ(
        value(a, "select status || '/' || (answered_at is not null) from calls where id = $1::uuid", {call}),
        "active/true");
    ASSERT_TRUE(as(b, "select end_call($1::uuid, 'ended')", {call}).ok);
    EXPECT_EQ(
        value(a, "select status || '/' || (ended_at is not null) from calls where id = $1::uuid", {call}),
        "ended/true");

    // The roles are reversed and video is off, so the notes below have to differ in their wording
    // as well as in their sender.
    const std::string declined = value(b, "select start_call($1, false)", {dm});
    ASSERT_TRUE(as(a, "select end_call($1::uuid, 'declined')", {declined}).ok);
    const auto notes = as(
        b, "select kind, body, sender_id from messages where chat_id = $1 order by created_at, body", {dm});
    // Two notes for each of the two calls, one at the start and one at the end.
    ASSERT_EQ(notes.size(), 4u) << notes.describe();
    EXPECT_EQ(notes.at(0, 0), "system");
    EXPECT_EQ(notes.at(0, 1), "Videollamada iniciada");
    EXPECT_EQ(notes.at(1, 1), "Videollamada finalizada");
    EXPECT_EQ(notes.at(2, 1), "Llamada iniciada");
    EXPECT_EQ(notes.at(3, 1), "Llamada rechazada");
    // The last note belongs to A, who declined, and not to B, who called.
    EXPECT_EQ(notes.at(3, 2), a.id);
}

TEST_F(ProceduresTest, PresenceHonoursTheOwnersChoices) {
    // Gives B a last-seen time, so a null further down can only mean that it is being withheld.
    ASSERT_TRUE(as(b, "select touch_last_seen()").ok);
    struct Case {
        const char* what;
        const char* setupAsB;
        const char* undoAsB;
    };
    // Each setup is undone at the end of its round. Without that a later case would pass because
    // of an earlier one.
    const Case cases[] = {
        {"last seen switched off", "update profiles set show_last_seen = false where id = auth.uid()",
         "update profiles set show_last_seen = true where id = auth.uid()"},
        {"hidden from A", "insert into presence_hidden (owner_id, hidden_from) values (auth.uid(), $1)",
         "delete from presence_hidden where hidden_from = $1"},
        {"A blocked", "insert into blocks (blocker, blocked) values (auth.uid(), $1)",
         "delete from blocks where blocked = $1"},
    };
    const char* ask = "select last_seen from presence(array[$1]::uuid[])";
    // isNull() is true only for an existing row, so a stranger does get a row for B, with the time
    // left out.
    EXPECT_TRUE(as(a, ask, {b.id}).isNull()) << "strangers see no presence";
    // A shares a group with B; C is kept by B as a contact.
    value(b, "select create_chat('group', 'Amigos', '', array[$1]::uuid[])", {a.id});
    ASSERT_TRUE(as(b, "insert into contacts (owner_id, contact_id) values ($1, $2)", {b.id, c.id}).ok);
    EXPECT_TRUE(as(c, ask, {b.id}).size() == 1 && !as(c, ask, {b.id}).isNull()) << "B's contact sees it";
    EXPECT_FALSE(as(a, ask, {b.id}).isNull()) << "visible by default";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // PostgreSQL rejects a call that binds more parameters than the statement uses, so A's id
        // is passed only where $1 occurs.
        const bool usesA = std::string(k.setupAsB).find("$1") != std::string::npos;
        ASSERT_TRUE(as(b, k.setupAsB, usesA ? std::vector<Param>{a.id} : std::vector<Param>{}).ok);
        const auto hidden = as(a, ask, {b.id});
        ASSERT_EQ(hidden.size(), 1u);
        EXPECT_TRUE(hidden.isNull());
        // The cases that take A's id are aimed at A alone, so C must still see the time. The first
        // case switches it off in general and is not checked for C.
        if (usesA) {
            EXPECT_FALSE(as(c, ask, {b.id}).isNull()) << "others still see it";
        }
        ASSERT_TRUE(as(b, k.undoAsB, usesA ? std::vector<Param>{a.id} : std::vector<Param>{}).ok);
    }
}

TEST_F(ProceduresTest, UserNamesAreCheckedBeforeSignUpAndFoundExactly) {
    struct Case {
        std::string name;
        const char* available;
    };
    const Case cases[] = {{b.username, "false"},
                          {"libre_" + uniqueSuffix(), "true"},
                          {"AB", "false"},
                          {"con espacio", "false"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Asked as anon, since the check has to work before an account exists.
        const auto out = db->run(Caller::anon(), "select username_available($1)::text", {k.name});
        ASSERT_TRUE(out.ok) << out.describe();
        EXPECT_EQ(out.at(), k.available);
    }
    // The same name was unavailable to anon in the loop; only its owner is told that it is free.
    EXPECT_EQ(value(b, "select username_available($1)::text", {b.username}), "true") << "one's own name";
    EXPECT_EQ(value(a, "select id::text from find_user($1)", {b.username}), b.id);
    // The first 5 of 13 characters. A search by prefix would find B here, an exact one finds
    // nobody.
    EXPECT_EQ(as(a, "select id from find_user($1)", {b.username.substr(0, 5)}).size(), 0u)
        << "no prefix matches";
    EXPECT_FALSE(db->run(Caller::anon(), "select * from find_user($1)", {b.username}).ok)
        << "anon may not search";
}

TEST_F(ProceduresTest, PlainEventsWriteTheirMessageAndSealedOnesNeedACipher) {
    const std::string dm = direct(a, b);
    // Title, place and description are padded with spaces, and the stored texts are expected
    // without them.
    const std::string event = value(a,
                                    "select create_event($1, ' Cena ', now() + interval '1 day', now() + "
                                    "interval '1 day 2 hours', false, false, "
                                    "' Casa ', ' Traed postre ')",
                                    {dm});
    // The join follows the event's message_id while the last column reads the event's id back from
    // the message, so the link is checked in both directions.
    const auto row = as(b,
                        "select e.title, e.location, e.description, m.kind, m.body, m.meta->>'event_id' "
                        "from events e join messages m on m.id = e.message_id where e.id = $1::uuid",
                        {event});
    ASSERT_EQ(row.size(), 1u) << row.describe();
    EXPECT_EQ(row.at(0, 0), "Cena");
    EXPECT_EQ(row.at(0, 1), "Casa");
    EXPECT_EQ(row.at(0, 2), "Traed postre");
    EXPECT_EQ(row.at(0, 3), "event");
    EXPECT_EQ(row.at(0, 4), "Cena");
    EXPECT_EQ(row.at(0, 5), event);

    publishKeys(a, "BAAA");
    publishKeys(b, "BBBB");
    ASSERT_EQ(value(a, "select ensure_chat_e2ee($1)::text", {dm}), "true");
    // The chat is encrypted from here on, so an event without a cipher is refused as an invalid
    // parameter.
    EXPECT_EQ(as(a, "select create_event($1, 'Cena', now(), null, false, false)", {dm}).sqlstate, "22023");
    // Named arguments let the call pass p_cipher and skip the optional ones before it.
    const std::string sealed =
        value(a,
              "select create_event(p_chat => $1, p_title => '·', p_starts => now(), p_ends => null, "
              "p_is_call => false, p_video => false, p_cipher => 's1:3:AAAA')",
              {dm});
    // A sealed event starts without a message. The sender posts that separately, already
    // encrypted, and links it afterwards.
    EXPECT_EQ(value(b, "select (message_id is null)::text || '/' || cipher from events where id = $1::uuid",
                    {sealed}),
              "true/s1:3:AAAA");
    const std::string message =
        value(a,
              "insert into messages (chat_id, sender_id, kind, cipher) values ($1, $2, 'event', 's1:2:AAAA') "
              "returning id",
              {dm, a.id});
    // B is in the chat and can read the event, and yet is told that it is not found, because only
    // its creator may link a message.
    EXPECT_EQ(as(b, "select link_event_message($1::uuid, $2::uuid)", {sealed, message}).sqlstate, "PT404")
        << "not B's event";
    ASSERT_TRUE(as(a, "select link_event_message($1::uuid, $2::uuid)", {sealed, message}).ok);
    EXPECT_EQ(value(b, "select message_id::text from events where id = $1::uuid", {sealed}), message);
}

TEST_F(ProceduresTest, ChannelPostViewsCountOncePerReader) {
    const std::string channel =
        value(a, "select create_chat('channel', 'Avisos', '', array[$1, $2]::uuid[])", {b.id, c.id});
    const std::string post = send(a, channel, "Primer aviso");
    EXPECT_EQ(as(b, "insert into messages (chat_id, sender_id, body) values ($1, $2, 'x')", {channel, b.id})
                  .sqlstate,
              "42501")
        << "only admins post in a channel";
    // Four calls that should give two views: B's second one is a repeat, and A is the author of
    // the post.
    for (const User* reader : {&b, &b, &c, &a})
        ASSERT_TRUE(as(*reader, "select mark_posts_seen($1, array[$2]::uuid[])", {channel, post}).ok);
    EXPECT_EQ(value(a, "select views::text from messages where id = $1", {post}), "2");
}

TEST_F(ProceduresTest, CallLinksLetTheOwnerApprove) {
    const std::string code =
        value(a, "insert into call_links (name, approval) values ('Reunión', true) returning code");
    // Column 2 says whether the caller runs the link and column 3 what the caller may do now: "ok"
    // to enter, "pending" while waiting for approval.
    const char* open = "select link_id::text, name, is_admin::text, state from open_call_link($1)";
    EXPECT_EQ(as(a, open, {code}).at(0, 3), "ok");
    EXPECT_EQ(as(a, open, {code}).at(0, 2), "true");
    // Opening the link is also what files B's request. The surrounding spaces and the part before
    // the code have to be ignored.
    EXPECT_EQ(as(b, open, {"  velkaro://call/" + code + " "}).at(0, 3), "pending") << "whole link text";
    EXPECT_EQ(as(b, open, {"nada"}).size(), 0u);
    // Opening it again while waiting still gives B the link's id, which the calls below need.
    const std::string link = as(b, open, {code}).at(0, 0);
    // B knows the link's id but does not own it, so B cannot approve the request that B made.
    EXPECT_EQ(as(b, "select answer_call_link_request($1::uuid, $2::uuid, true)", {link, b.id}).sqlstate,
              "PT404");
    EXPECT_EQ(
        value(a,
              "select user_id::text from call_link_requests where link_id = $1::uuid and status = 'pending'",
              {link}),
        b.id);
    ASSERT_TRUE(as(a, "select answer_call_link_request($1::uuid, $2::uuid, true)", {link, b.id}).ok);
    EXPECT_EQ(value(b, "select status from call_link_requests where link_id = $1::uuid and user_id = $2",
                    {link, b.id}),
              "approved");
    // The same call that gave "pending" now gives "ok", so the approval is remembered for B.
    EXPECT_EQ(as(b, open, {code}).at(0, 3), "ok");
    EXPECT_EQ(as(c, "select id from call_links").size(), 0u);
}

TEST_F(ProceduresTest, ChatSettingsFollowTheMembersRights) {
    const std::string group =
        value(a, "select create_chat('group', 'Equipo', '', array[$1]::uuid[])", {b.id});
    const std::string dm = direct(a, b);
    const std::string code = value(a, "select invite_code from chats where id = $1", {group});
    // One call by one user. The params are bound in order as $1, $2 and so on, and each case is
    // judged by its sqlstate alone.
    struct Case {
        const char* what;
        const User* who;
        std::string sql;
        std::vector<Param> params;
        const char* sqlstate;  // "" = allowed
    };
    // The order counts. The owner's timer has to follow the member's refused one, and C must stay
    // outside until the join by code near the end. The rename gives no error because an update
    // that matches no permitted row simply changes nothing.
    const Case cases[] = {
        {"member sets the group's timer", &b, "select set_chat_ttl($1, 3600)", {group}, "42501"},
        {"owner sets the group's timer", &a, "select set_chat_ttl($1, 3600)", {group}, ""},
        {"either side sets a direct chat's timer", &b, "select set_chat_ttl($1, 30)", {dm}, ""},
        {"member protects the group", &b, "select set_chat_protected($1, true)", {group}, "42501"},
        {"member protects a direct chat", &b, "select set_chat_protected($1, true)", {dm}, ""},
        {"member makes the group public",
         &b,
         "select set_chat_public($1, 'equipo_' || $2)",
         {group, uniqueSuffix()},
         "42501"},
        {"owner uses a bad public name", &a, "select set_chat_public($1, 'No Vale')", {group}, "22023"},
        {"member adds people", &b, "select add_members($1, array[$2]::uuid[])", {group, c.id}, "42501"},
        {"member renames the group", &b, "update chats set title = 'Otro' where id = $1", {group}, ""},
        {"member promotes itself", &b, "select set_member_role($1, $2, 'admin')", {group, b.id}, "42501"},
        {"owner hands out ownership", &a, "select set_member_role($1, $2, 'owner')", {group, b.id}, "22023"},
        {"member tags itself", &b, "select set_member_tag($1, $2, ' diseño ')", {group, b.id}, ""},
        {"member tags the owner", &b, "select set_member_tag($1, $2, 'jefa')", {group, a.id}, "42501"},
        {"outsider reads the members", &c, "select set_chat_ttl($1, null)", {group}, "PT404"},
        {"outsider joins by code", &c, "select join_chat($1)", {"  " + code + " "}, ""},
        {"wrong code", &c, "select join_chat('nada')", {}, "PT404"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(as(*k.who, k.sql, k.params).sqlstate, k.sqlstate);
    }
    // Shows that the refused cases left no trace: the title is the old one, 3600 comes from the
    // owner, and the member's attempt at protection did not take.
    EXPECT_EQ(
        value(a, "select title || '/' || ttl_seconds || '/' || protected from chats where id = $1", {group}),
        "Equipo/3600/false")
        << "a member's rename touched nothing";
    // In the direct chat both of B's settings took hold, although A opened it.
    EXPECT_EQ(value(a, "select ttl_seconds || '/' || protected from chats where id = $1", {dm}), "30/true");
    EXPECT_EQ(value(a, "select tag from chat_members where chat_id = $1 and user_id = $2", {group, b.id}),
              "diseño");
    EXPECT_EQ(value(a, "select role from chat_members where chat_id = $1 and user_id = $2", {group, c.id}),
              "member");

    // Sent after the timer was set to 30 seconds, so its expiry lies exactly that far from its
    // creation.
    const std::string ttlMessage = send(a, dm, "se borra");
    EXPECT_EQ(value(a, "select (expires_at - created_at)::text from messages where id = $1", {ttlMessage}),
              "00:00:30");
}

TEST_F(ProceduresTest, RequestsCanBeDeclinedWithABlock) {
    const std::string dm = direct(a, b);
    // The second argument, true, asks for the block as well, and the list of blocks read as B must
    // then name A.
    ASSERT_TRUE(as(b, "select decline_request($1, true)", {dm}).ok);
    EXPECT_EQ(as(b, "select id from my_chats() where id = $1", {dm}).size(), 0u);
    EXPECT_EQ(value(b, "select blocked::text from blocks"), a.id);
    EXPECT_EQ(
        as(a, "insert into messages (chat_id, sender_id, body) values ($1, $2, 'hola')", {dm, a.id}).sqlstate,
        "42501")
        << "a blocked sender cannot write";
}

TEST_F(ProceduresTest, CommunitiesAndPublicChatsAreFoundAndJoined) {
    const std::string community = value(a, "select create_community('  Barrio ', '')");
    const std::string group =
        value(a, "select create_chat('group', 'Fiestas', '', array[$1]::uuid[])", {b.id});
    // A owns both the group and the community. B belongs to the group only and is refused the same
    // call.
    ASSERT_TRUE(as(a, "select set_chat_community($1, $2::uuid)", {group, community}).ok);
    EXPECT_EQ(as(b, "select set_chat_community($1, $2::uuid)", {group, community}).sqlstate, "42501");

    const auto mine = as(b, "select name, chats::text, owner_id::text from my_communities()");
    ASSERT_EQ(mine.size(), 1u) << "B belongs through the group";
    EXPECT_EQ(mine.at(0, 0), "Barrio");
    // Two chats: the group just attached and the announcement chat that came with the community.
    EXPECT_EQ(mine.at(0, 1), "2");
    EXPECT_EQ(mine.at(0, 2), a.id);
    const auto chats = as(
        b, "select title, joined::text, is_announcement::text, members::text from community_chats($1::uuid)",
        {community});
    ASSERT_EQ(chats.size(), 2u);
    // The announcement chat is listed first under the community's name. B can see it without
    // having joined it.
    EXPECT_EQ(chats.at(0, 0), "Barrio");
    EXPECT_EQ(chats.at(0, 1), "false");
    EXPECT_EQ(chats.at(0, 2), "true");
    EXPECT_EQ(chats.at(1, 0), "Fiestas");
    EXPECT_EQ(chats.at(1, 1), "true");
    EXPECT_EQ(as(c, "select id from community_chats($1::uuid)", {community}).size(), 0u)
        << "outsiders see nothing";
    const std::string announcement = value(a, "select announcement_id::text from my_communities()");
    // The outsider is told that the chat does not exist, while B, who is in the community through
    // the group, may join and gets its id back.
    EXPECT_EQ(as(c, "select join_community_chat($1::uuid)", {announcement}).sqlstate, "PT404");
    EXPECT_EQ(value(b, "select join_community_chat($1::uuid)", {announcement}), announcement);

    const std::string name = "fiestas_" + uniqueSuffix();
    ASSERT_TRUE(as(a, "select set_chat_public($1, $2)", {group, name}).ok);
    // The first 14 characters are "fiestas_" plus 6 random digits, enough to miss names left by
    // other runs. The at sign and the spaces have to be dropped before the prefix is compared.
    const auto found =
        as(c, "select id::text, username, joined::text, members::text from search_public_chats($1)",
           {" @" + name.substr(0, 14) + " "});
    ASSERT_EQ(found.size(), 1u) << found.describe();
    EXPECT_EQ(found.at(0, 0), group);
    EXPECT_EQ(found.at(0, 1), name);
    EXPECT_EQ(found.at(0, 2), "false");
    // The percent sign must be taken literally; as a LIKE wildcard it would list the public group.
    EXPECT_EQ(as(c, "select id from search_public_chats('%')").size(), 0u) << "no wildcard";
    EXPECT_EQ(value(c, "select join_public_chat($1::uuid)", {group}), group);
    EXPECT_EQ(summary(c, group, "member_count"), "3");
    // An empty name takes the group out of the search again, even for its full former name. C
    // joined while it was public.
    ASSERT_TRUE(as(a, "select set_chat_public($1, '')", {group}).ok);
    EXPECT_EQ(as(c, "select id from search_public_chats($1)", {name}).size(), 0u);
}

// Anybody may join a community's public chat; that does not make them one of the community.
TEST_F(ProceduresTest, PublicChatOfACommunityDoesNotOpenItsPrivateChats) {
    const std::string community = value(a, "select create_community('Barrio', '')");
    const std::string closed =
        value(a, "select create_chat('group', 'Vecinos', '', array[$1]::uuid[])", {b.id});
    const std::string open = value(a, "select create_chat('group', 'Abierto', '', '{}'::uuid[])");
    // Both groups are attached to the community, but only the open one gets a public name, and C
    // enters through that one.
    for (const auto& chat : {closed, open})
        ASSERT_TRUE(as(a, "select set_chat_community($1, $2::uuid)", {chat, community}).ok);
    ASSERT_TRUE(as(a, "select set_chat_public($1, $2)", {open, "abierto_" + uniqueSuffix()}).ok);
    ASSERT_EQ(value(c, "select join_public_chat($1::uuid)", {open}), open);

    // C is now in one of the community's chats, but only by way of its public name, so the closed
    // group stays not found and the community's lists stay empty.
    EXPECT_EQ(as(c, "select join_community_chat($1::uuid)", {closed}).sqlstate, "PT404");
    EXPECT_EQ(as(c, "select id from messages where chat_id = $1", {closed}).size(), 0u);
    EXPECT_EQ(as(c, "select id from community_chats($1::uuid)", {community}).size(), 0u);
    EXPECT_EQ(as(c, "select id from my_communities()").size(), 0u);
    // A member of a private chat of the community still joins the others.
    const std::string announcement =
        value(a, "select announcement_id::text from my_communities() where id = $1", {community});
    // B is the counterpart: membership of the closed group does open the announcement chat.
    EXPECT_EQ(value(b, "select join_community_chat($1::uuid)", {announcement}), announcement);
}

TEST_F(ProceduresTest, MutingEndsAtItsTime) {
    const std::string dm = direct(a, b);
    struct Case {
        const char* what;
        const char* until;  // null: without end
        const char* muted;
    };
    const Case cases[] = {
        {"muted for good", nullptr, "true"},
        {"muted until later", "now() + interval '1 hour'", "true"},
        {"muting over", "now() - interval '1 minute'", "false"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The end time is an SQL expression, so it becomes part of the statement; bound as a
        // parameter, it would be taken for the text of a date and rejected.
        const std::string until = k.until ? k.until : "null";
        ASSERT_TRUE(as(b,
                       "update chat_members set muted = true, muted_until = " + until +
                           " where chat_id = $1 and user_id = $2",
                       {dm, b.id})
                        .ok);
        // The muted column is true in all three cases. In the last one the end lies a minute back,
        // so the list must work out "false" when it is read.
        EXPECT_EQ(summary(b, dm, "muted"), k.muted);
    }
}

}  // namespace
}  // namespace schema_test
