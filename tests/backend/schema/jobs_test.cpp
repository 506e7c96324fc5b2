// The server-side jobs, run the way the gateway runs them: jobs.run_due() as its login role.

#include "tests/backend/schema/pg_session.h"
#include "tests/support/test_support.h"

namespace schema_test {
namespace {

// Each test starts with two fresh accounts that share an accepted direct chat. Db::run commits
// what a test writes and nothing here removes it, so checks go by ids made in the test or by what
// a new account can see.
class JobsTest : public SchemaTest {
protected:
    void SetUp() override {
        SchemaTest::SetUp();
        // The base SetUp can return without a connection when no backend is configured. That ends
        // only the base method, so this one has to stop too before signUp dereferences a null db.
        if (!db) return;
        a = signUp(*db, "Ana");
        b = signUp(*db, "Beto");
        dm = value(a, "select get_or_create_direct_chat($1::uuid)", {b.id});
        // A opened the chat, so on B's side it is a request until B accepts it. A fatal failure in
        // SetUp keeps the test body from running on a half-made fixture.
        ASSERT_TRUE(as(b, "select accept_request($1)", {dm}).ok);
    }

    void runDue() {
        // Called once the test's rows are already due. The run is committed before this returns,
        // so the checks that follow read its finished result.
        const auto out = db->run(Caller::login(), "select jobs.run_due()::text");
        ASSERT_TRUE(out.ok) << out.describe();
        // A failing step reports its error text instead of a count.
        EXPECT_EQ(out.at().find("ERROR"), std::string::npos) << out.at();
        // The gateways on this database run the jobs too, and rows one of them holds are skipped here:
        // a run still going elsewhere is waited for before anything is checked.
        EXPECT_TRUE(testing_support::waitUntil([&] {
            // This session is left out by its pid because its own query text contains the pattern
            // it looks for. Each poll is a separate transaction through Db::run, which matters
            // because PostgreSQL keeps a session's picture of pg_stat_activity fixed within a
            // transaction. A failed poll counts as not finished.
            const auto others =
                db->run(Caller::login(),
                        "select count(*)::text from pg_stat_activity where pid <> "
                        "pg_backend_pid() and state = 'active' and query ilike '%jobs.run_due()%'");
            return others.ok && others.at() == "0";
        })) << "another run of the jobs did not finish";
    }

    // Gives an empty string if the user has no saved chat, because value() reads the first row
    // through Outcome::at().
    std::string savedChatOf(const User& who) {
        return value(who, "select id::text from my_chats() where kind = 'saved'");
    }

    User a, b;
    std::string dm;
};

TEST_F(JobsTest, ScheduledMessagesAreSentAtTheirTimeUnderTheirOwnId) {
    // Due one second ago by the database's own clock, so there is nothing to wait for and the
    // client's clock plays no part.
    const std::string due = value(a,
                                  "insert into scheduled_messages (chat_id, sender_id, body, send_at) "
                                  "values ($1, $2, 'ya toca', now() - interval '1 second') returning id",
                                  {dm, a.id});
    // One hour ahead, and with a cipher in place of a body. This row must still be queued after
    // the run.
    const std::string later = value(a,
                                    "insert into scheduled_messages (chat_id, sender_id, cipher, send_at) "
                                    "values ($1, $2, 's1:2:AAAA', now() + interval '1 hour') returning id",
                                    {dm, a.id});
    runDue();
    // Read as B, so the check covers what the other member can see as well as the row itself. The
    // sender must be A even though the job ran as the login role.
    const auto sent = as(b, "select body, sender_id, kind from messages where id = $1", {due});
    ASSERT_EQ(sent.size(), 1u) << "the scheduled id becomes the message id";
    EXPECT_EQ(sent.at(0, 0), "ya toca");
    EXPECT_EQ(sent.at(0, 1), a.id);
    EXPECT_EQ(sent.at(0, 2), "text");
    // string_agg joins the ids still queued, so one comparison shows both that the due row is gone
    // and that the later one stayed. Two remaining rows would give two ids with a comma between
    // them.
    EXPECT_EQ(value(a, "select string_agg(id::text, ',') from scheduled_messages where chat_id = $1", {dm}),
              later);
    EXPECT_EQ(as(b, "select id from messages where id = $1", {later}).size(), 0u);
}

TEST_F(JobsTest, DueRemindersArriveInTheSavedNotes) {
    const std::string message =
        value(a, "insert into messages (chat_id, sender_id, body) values ($1, $2, 'factura') returning id",
              {dm, a.id});
    // One reminder and the notice expected from it. Without a cipher the reminder is plain;
    // without a body the notice must have a null body.
    struct Case {
        const char* note;
        std::optional<std::string> cipher;
        bool onMessage;
        std::optional<std::string> body;  // of the notice
    };
    // A plain note is shown after the clock sign, an empty plain note falls back to the word
    // Recordatorio, and a reminder with a cipher passes the cipher on and leaves the body null.
    const Case cases[] = {
        {"Pagar", std::nullopt, true, "⏰ Pagar"},
        {"", std::nullopt, false, "⏰ Recordatorio"},
        {"", "l1:c2VsbGFkbw==", true, std::nullopt},
    };
    for (const auto& k : cases) {
        // The three reminders fall due together and are handled by one run. An empty Param is sent
        // as SQL null, so the second case has no message_id.
        ASSERT_TRUE(as(a,
                       "insert into reminders (chat_id, message_id, remind_at, note, cipher) "
                       "values ($1, $2, now() - interval '1 second', $3, $4)",
                       {dm, k.onMessage ? Param(message) : std::nullopt, k.note, k.cipher})
                        .ok);
    }
    runDue();
    const std::string saved = savedChatOf(a);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.value_or("sealed"));
        // "is not distinct from" treats two nulls as equal, where "=" would give null and drop the
        // row. Each case is null in either body or cipher, so a plain comparison would find none
        // of the notices.
        const auto got =
            as(a,
               "select sender_id, meta->>'reminder', meta->>'chat_id', meta->>'message_id', body "
               "from messages where chat_id = $1 and body is not distinct from $2 "
               "and cipher is not distinct from $3",
               {saved, k.body, k.cipher});
        ASSERT_EQ(got.size(), 1u) << got.describe();
        EXPECT_EQ(got.at(0, 0), a.id);
        EXPECT_EQ(got.at(0, 1), "true");
        EXPECT_EQ(got.at(0, 2), dm);
        // Outcome::at() gives an empty string for null, so the case without a message needs
        // isNull() to show that the row is there and the value is absent.
        if (k.onMessage) {
            EXPECT_EQ(got.at(0, 3), message);
        } else {
            EXPECT_TRUE(got.isNull(0, 3));
        }
    }
    EXPECT_EQ(value(a, "select count(*)::text from reminders"), "0");
    EXPECT_EQ(as(b, "select id from messages where chat_id = $1", {saved}).size(), 0u)
        << "only the user sees them";
}

TEST_F(JobsTest, DisappearingMessagesExpireWithTheirFiles) {
    // The timer is set before the message is inserted, because the message gets its expiry when it
    // is written.
    ASSERT_TRUE(as(a, "select set_chat_ttl($1, 1)", {dm}).ok);
    const std::string path = dm + "/1_nota.txt";
    ASSERT_TRUE(as(a, "insert into storage.objects (bucket_id, name) values ('attachments', $1)", {path}).ok);
    // The same path is the object's name and the message's attachment_path; that shared text is
    // what links the stored file to the message that expires.
    const std::string message = value(a,
                                      "insert into messages (chat_id, sender_id, kind, attachment_path) "
                                      "values ($1, $2, 'file', $3) returning id",
                                      {dm, a.id, path});
    const std::string kept = serviceValue(
        "insert into messages (chat_id, sender_id, body) values ($1, $2, 'sin fin') "
        "returning id",
        {dm, a.id});
    // This message sits in the same chat with the same timer, and its expiry is cleared by hand.
    // It must outlive the run, which shows that the job goes by the message's own expiry and not
    // by the chat's setting.
    serviceValue("update messages set expires_at = null where id = $1 returning 1", {kept});
    // A null expiry would come back as an empty string, so a non-empty one shows that the chat's
    // timer was applied to the message.
    EXPECT_FALSE(serviceValue("select expires_at::text from messages where id = $1", {message}).empty());
    // Expiry is a second away; the read policy hides the row from then on, before any job runs.
    EXPECT_TRUE(testing_support::waitUntil([&] {
        return as(b, "select id from messages where id = $1", {message}).size() == 0u;
    })) << "hidden once expired";
    runDue();
    // Counted as the service role, because the wait above has just shown that B no longer sees the
    // row whether or not it still exists.
    EXPECT_EQ(serviceValue("select count(*)::text from messages where id = $1", {message}), "0");
    EXPECT_EQ(serviceValue(
                  "select count(*)::text from storage.objects where bucket_id = 'attachments' and name = $1",
                  {path}),
              "0");
    EXPECT_EQ(serviceValue("select count(*)::text from messages where id = $1", {kept}), "1");
}

// Each case builds its own author, reader, letter and avatar, moves the author's activity into the
// past and runs the jobs once. Accounts of earlier cases stay in the database, so the checks are
// tied to the current author and chat.
TEST_F(JobsTest, DeadManSwitchWarnsReleasesAndDeletes) {
    struct Case {
        const char* what;
        int days;
        const char* silentFor;  // interval since the author was last active
        bool sendMessage;
        bool deleteAccount;
        // Expected after a single run. "warned" means that a warning note was written by this run;
        // a switch that fires straight away has none.
        bool warned, fired, deleted;
    };
    // With 2 days and 25 hours of silence 23 hours are left, so the warning is due. With 1 day the
    // margin is 12 hours: 13 hours of silence leave 11 and warn, 11 hours leave 13 and stay quiet.
    // Once time is up, an account with letters to send survives this run, while one without them
    // is deleted at once.
    const Case cases[] = {
        {"still active", 2, "1 hour", true, false, false, false, false},
        {"within the last day", 2, "1 day 1 hour", true, false, true, false, false},
        {"one-day switch warns 12 hours ahead", 1, "13 hours", true, false, true, false, false},
        {"one-day switch is quiet until then", 1, "11 hours", true, false, false, false, false},
        {"time is up: letters go out", 2, "3 days", true, true, false, true, false},
        {"time is up: account only", 1, "2 days", false, true, false, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const User author = signUp(*db, "Autora");
        const User reader = signUp(*db, "Lector");
        const std::string chat = value(author, "select get_or_create_direct_chat($1::uuid)", {reader.id});
        ASSERT_TRUE(as(author,
                       "insert into dead_man_settings (user_id, enabled, days, send_message, delete_account) "
                       "values ($1, true, $2::int, $3::boolean, $4::boolean)",
                       {author.id, std::to_string(k.days), k.sendMessage ? "true" : "false",
                        k.deleteAccount ? "true" : "false"})
                        .ok);
        const std::string letter =
            value(author,
                  "insert into dead_man_letters (recipient_id, chat_id, sealed, key_share) "
                  "values ($1, $2, 'SOBRE', '3:CLAVE') returning id",
                  {reader.id, chat});
        // Sign-up has just stamped these times with the present. They and the settings' updated_at
        // below are moved back by the same interval, so none of the three makes the author look
        // active more recently than the case says.
        serviceValue(
            "update profiles set created_at = now() - $2::interval, last_seen = now() - $2::interval where "
            "id = $1 "
            "returning 1",
            {author.id, k.silentFor});
        serviceValue(
            "update dead_man_settings set updated_at = now() - $2::interval where user_id = $1 returning 1",
            {author.id, k.silentFor});
        ASSERT_TRUE(
            as(author,
               "insert into storage.objects (bucket_id, name) values ('avatars', $1 || '/avatar_1.png')",
               {author.id})
                .ok);
        // Fetched before the run, since the warning is looked for in the author's own saved chat
        // afterwards.
        const std::string saved = serviceValue(
            "select c.id from chats c join chat_members m on m.chat_id = c.id "
            "where c.kind = 'saved' and m.user_id = $1",
            {author.id});
        runDue();

        EXPECT_EQ(serviceValue("select count(*)::text from auth.users where id = $1", {author.id}),
                  k.deleted ? "0" : "1");
        // A deleted author has no settings or notes left to inspect, so this branch checks what
        // must be gone and what the reader keeps, then skips the rest.
        if (k.deleted) {
            EXPECT_EQ(serviceValue("select count(*)::text from profiles where id = $1", {author.id}), "0");
            EXPECT_EQ(
                serviceValue("select count(*)::text from storage.objects where owner = $1", {author.id}),
                "0");
            EXPECT_EQ(serviceValue("select count(*)::text from chats where id = $1", {chat}), "1")
                << "the reader keeps the chat";
            continue;
        }
        EXPECT_EQ(serviceValue("select count(*)::text from messages where chat_id = $1 and body like '⏳%'",
                               {saved}),
                  k.warned ? "1" : "0");
        const auto state = asService(
            "select warned_at is not null, sent_at is not null from dead_man_settings where user_id = $1",
            {author.id});
        // warned_at is also set when the switch fires without an earlier warning, hence the "or".
        // Booleans selected without a ::text cast arrive as "t" and "f", not "true" and "false".
        EXPECT_EQ(state.at(0, 0), k.warned || k.fired ? "t" : "f");
        EXPECT_EQ(state.at(0, 1), k.fired ? "t" : "f");
        const auto posted = as(
            reader, "select sender_id, cipher, meta->>'dead_man' from messages where chat_id = $1", {chat});
        ASSERT_EQ(posted.size(), k.fired ? 1u : 0u);
        const auto keys = as(reader, "select id, user_id, key_share from my_dead_man_keys()");
        if (k.fired) {
            EXPECT_EQ(posted.at(0, 0), author.id);
            // The posted cipher carries the letter's id, and my_dead_man_keys() lists the key
            // share under the same id, so the reader can match the two.
            EXPECT_EQ(posted.at(0, 1), "d1:" + letter + ":SOBRE");
            EXPECT_EQ(posted.at(0, 2), "true");
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(keys.at(0, 0), letter);
            EXPECT_EQ(keys.at(0, 1), author.id);
            EXPECT_EQ(keys.at(0, 2), "3:CLAVE");
            EXPECT_EQ(value(author, "select released::text from dead_man_letters"), "true");
            EXPECT_EQ(as(author, "delete from dead_man_letters").affected, 0) << "released letters stay";
        } else {
            EXPECT_EQ(keys.size(), 0u);
        }
    }
}

TEST_F(JobsTest, AccountsDeletedAfterTheLettersOnlyWithoutASignOfLife) {
    struct Case {
        const char* what;
        bool activeSinceFiring;
        bool deleted;
    };
    // The letters went out 8 days ago, past the 7 days of waiting. Last seen 10 days ago lies
    // before them, so the account goes; last seen 1 day ago lies after them, so it stays.
    const Case cases[] = {{"silent for 7 days after the letters", false, true},
                          {"came back after the letters", true, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const User author = signUp(*db, "Autora");
        ASSERT_TRUE(as(author,
                       "insert into dead_man_settings (user_id, enabled, days, send_message, delete_account) "
                       "values ($1, true, 7, true, true)",
                       {author.id})
                        .ok);
        // Writing sent_at directly puts the switch in its state after firing, so no letter is
        // needed here. updated_at goes back 20 days so that creating the settings just now does
        // not pass for activity.
        serviceValue(
            "update dead_man_settings set sent_at = now() - interval '8 days', updated_at = now() - interval "
            "'20 days' "
            "where user_id = $1 returning 1",
            {author.id});
        serviceValue(
            "update profiles set created_at = now() - interval '20 days', last_seen = now() - $2::interval "
            "where id = $1 returning 1",
            {author.id, k.activeSinceFiring ? "1 day" : "10 days"});
        runDue();
        EXPECT_EQ(serviceValue("select count(*)::text from auth.users where id = $1", {author.id}),
                  k.deleted ? "0" : "1");
    }
}

TEST_F(JobsTest, DeviceClaimsAreFreedAfterSevenSilentDays) {
    ASSERT_EQ(value(a, "select claim_device('aaaaaaaaaaaaaaaa', 'windows')->>'ok'"), "true");
    ASSERT_EQ(value(b, "select claim_device('bbbbbbbbbbbbbbbb', 'windows')->>'ok'"), "true");
    // Only A's claim is moved to 8 days, one past the limit. B's fresh claim is the counterpart
    // that must survive the same run.
    serviceValue(
        "update device_claims set last_seen = now() - interval '8 days' where user_id = $1 returning 1",
        {a.id});
    runDue();
    EXPECT_EQ(serviceValue("select count(*)::text from device_claims where user_id = $1", {a.id}), "0");
    EXPECT_EQ(serviceValue("select count(*)::text from device_claims where user_id = $1", {b.id}), "1");
}

}  // namespace
}  // namespace schema_test
