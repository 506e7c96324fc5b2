// The gateway's database connection in-process, on the test backend's database: statements kept
// prepared (bounded, forgotten when the session goes, re-planned after DDL), pipelines that fail
// part-way, and the request headers SQL is given.

#include "backend/gateway/pg_connection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/request_transaction.h"
#include "tests/backend/gateway/gateway_fixture.h"

namespace {

using gateway_fixture::env;

// Each test opens a connection of its own, and with it a new server session. Prepared statements
// and temporary tables belong to a session, so counts start at zero and a table name such as
// `notes` can be created again by the next test.
class PgConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_BACKEND();
        conn = std::make_unique<PgConnection>(env().databaseUrl.toUtf8());
    }

    // Statements the server holds prepared for this session.
    qint64 preparedOnServer() {
        // The exact counts the tests expect hold only because exec() leaves no prepared statement
        // of its own: after one reused text the answer must be 1, not 2.
        return conn->exec("SELECT count(*) FROM pg_prepared_statements").value(0, 0).toLongLong();
    }

    // Runs one statement with the reuse flag of its step set. The step holds a pointer to
    // `params`, so the values must outlive the pipeline call; a temporary or the default argument
    // lives until the caller's full expression ends.
    QByteArray reused(const QByteArray& sql, const SqlParams& params = {}) {
        return conn->pipeline({{sql, &params, true}}).at(0).value(0, 0);
    }

    std::unique_ptr<PgConnection> conn;
};

TEST_F(PgConnectionTest, ReusedStatementIsPreparedOnceAndBindsEachCallsValues) {
    // The text is the same in each round and only the value changes. One prepared statement must
    // serve all three, and the answers ONE, TWO and THREE show that a later call does not get an
    // earlier value.
    for (const char* value : {"one", "two", "three"}) {
        SqlParams p;
        p.add(QByteArray(value));
        EXPECT_EQ(reused("SELECT upper($1)", p), QByteArray(value).toUpper());
    }
    // The server's list and the connection's own record are checked separately, because either
    // could drift from the other.
    EXPECT_EQ(preparedOnServer(), 1);
    EXPECT_EQ(conn->preparedCount(), 1);
}

TEST_F(PgConnectionTest, PreparedStatementsStayBoundedUnderDistinctTexts) {
    // Forty texts past the bound, so at least forty statements have to be dropped on the way.
    const int distinct = int(PgConnection::maxPrepared) + 40;
    // The number is written into the text instead of being bound, since a `$1` would make all
    // rounds share one statement.
    for (int i = 0; i < distinct; ++i)
        ASSERT_EQ(reused("SELECT " + QByteArray::number(i) + "::text"), QByteArray::number(i));
    EXPECT_LE(preparedOnServer(), PgConnection::maxPrepared);
    // A statement dropped only from the connection's record would stay on the server and make the
    // server's count larger.
    EXPECT_EQ(preparedOnServer(), conn->preparedCount());
    // Ones dropped by the bound are prepared again when they come back.
    EXPECT_EQ(reused("SELECT 0::text"), "0");
}

TEST_F(PgConnectionTest, StatementWhoseTextFailsIsNotRememberedAsPrepared) {
    // Had the first failure been remembered, the second round would execute a statement the server
    // never prepared and fail with another code than 42703, undefined column.
    for (int round = 0; round < 2; ++round) {
        try {
            reused("SELECT no_such_column FROM pg_class");
            ADD_FAILURE() << "expected an error";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), "42703") << "round " << round << ": " << e.message().toStdString();
        }
    }
    EXPECT_EQ(preparedOnServer(), 0);
    EXPECT_EQ(reused("SELECT 'fine'"), "fine");
}

TEST_F(PgConnectionTest, ReusedStatementSeesColumnsAddedAndDroppedAfterItWasPrepared) {
    conn->run("CREATE TEMP TABLE shape (id int); INSERT INTO shape VALUES (1)");
    // The outer query gives one text column whatever columns `shape` has. PostgreSQL can therefore
    // re-plan the prepared statement; a bare SELECT * would change its result type, which the
    // server refuses for a cached plan.
    const QByteArray sql = "SELECT coalesce(json_agg(_r), '[]')::text FROM (SELECT * FROM shape) AS _r";
    EXPECT_EQ(reused(sql), R"([{"id":1}])");
    conn->run("ALTER TABLE shape ADD COLUMN name text DEFAULT 'x'");
    EXPECT_EQ(reused(sql), R"([{"id":1,"name":"x"}])");
    conn->run("ALTER TABLE shape DROP COLUMN id");
    EXPECT_EQ(reused(sql), R"([{"name":"x"}])");
}

TEST_F(PgConnectionTest, ReconnectForgetsStatementsOfTheLostSession) {
    EXPECT_EQ(reused("SELECT 'before'"), "before");
    const QByteArray pid = conn->exec("SELECT pg_backend_pid()::text").value(0, 0);
    PgConnection other(env().databaseUrl.toUtf8());
    SqlParams p;
    p.add(pid);
    // The second argument lets the server wait up to 5000 ms for the other session to end, so that
    // the next use of `conn` meets a session already gone.
    other.exec("SELECT pg_terminate_backend($1::int, 5000)", p);
    // The loss reaches the caller as an error instead of being retried unseen; ensureOpen() is
    // what brings the connection back.
    EXPECT_THROW(reused("SELECT 'before'"), PgError);
    conn->ensureOpen();
    EXPECT_EQ(reused("SELECT 'before'"), "before");
    // The new session holds just this one text. If the old record had survived, the call above
    // would have named a statement the new session does not know.
    EXPECT_EQ(preparedOnServer(), 1);
}

TEST_F(PgConnectionTest, FailurePartWayRollsBackAndLeavesTheConnectionUsable) {
    // Created before the pipeline's BEGIN, so the rollback takes back the row but not the table.
    conn->run("CREATE TEMP TABLE notes (n int)");
    const SqlParams none;
    struct Case {
        const char* name;
        QByteArray failing;
        const char* sqlstate;
    };
    // 22012 is division by zero and 22021 an invalid character. The explicit length 9 counts the
    // eight characters of `SELECT 1` plus the NUL, which would otherwise be lost as the end of the
    // string.
    const std::vector<Case> cases = {
        {"a statement the server refuses", "SELECT 1 / 0", "22012"},
        // Refused before anything is sent: the pipeline must not be left half-written.
        {"a NUL byte in the text", QByteArray("SELECT 1\0", 9), "22021"},
    };
    for (const Case& c : cases) {
        try {
            // The insert comes before the failing step, so a pipeline that kept its earlier work
            // would leave a row behind. BEGIN and COMMIT pass a null pointer because they have no
            // values.
            conn->pipeline({{"BEGIN", nullptr, true},
                            {"INSERT INTO notes VALUES (1)", &none, true},
                            {c.failing, &none, true},
                            {"COMMIT", nullptr, true}});
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.name;
        }
        // The transaction opened by BEGIN must be over by the time the error arrives, or the
        // server would refuse the count below as part of an aborted transaction.
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        EXPECT_EQ(conn->exec("SELECT count(*) FROM notes").value(0, 0), "0") << c.name;
    }
}

// A request's statements as one transaction without BEGIN and COMMIT: it must still end with the
// request, whole or not at all, read-only for reads.
class OneShotTest : public PgConnectionTest {
protected:
    void SetUp() override {
        PgConnectionTest::SetUp();
        login = conn->exec("SELECT current_user::text").value(0, 0);
        // The uniqueness of `once` is checked only at commit. With a 1 already in it, inserting
        // another 1 succeeds as a statement and fails when the transaction ends.
        conn->run(
            "CREATE TEMP TABLE notes (n int); CREATE TEMP TABLE once (n int UNIQUE DEFERRABLE "
            "INITIALLY DEFERRED); INSERT INTO once VALUES (1)");
        // `self` keeps the login role, which owns the temporary tables and may write them; `user`
        // switches role and carries claims.
        self.role = login;
        user.role = "authenticated";
        user.userId = QStringLiteral("00000000-0000-4000-8000-000000000001");
        user.claimsJson = R"({"sub":"00000000-0000-4000-8000-000000000001","role":"authenticated"})";
        request.method = "GET";
        request.rawPath = "/rest/v1/notes";
    }

    QList<PgResult> oneShot(const Caller& caller, bool readOnly, const QList<QByteArray>& sql,
                            bool rollback = false) {
        // The steps point at this one empty list, so it has to live until oneShot returns.
        const SqlParams none;
        QList<PgConnection::Step> steps;
        for (const QByteArray& s : sql) steps.append({s, &none, true});
        return RequestTransaction::oneShot(*conn, caller, &request, readOnly, steps, rollback);
    }
    QByteArray notes() {
        return conn->exec("SELECT coalesce(string_agg(n::text, ',' ORDER BY n), '') FROM notes").value(0, 0);
    }
    // What a request may have left on the session: role, claims, read-only.
    QByteArray leftOver() {
        // The `true` makes a setting that was never set come back as null instead of an error.
        // coalesce then turns it into an empty text, as a single null would make the whole
        // concatenation null.
        return conn
            ->exec(
                "SELECT current_user || '|' || coalesce(current_setting('request.jwt.claims', true), '') ||"
                " '|' || coalesce(current_setting('request.path', true), '') || '|' ||"
                " current_setting('transaction_read_only')")
            .value(0, 0);
    }

    QByteArray login;
    Caller self, user;
    GatewayRequest request;
};

TEST_F(OneShotTest, RunsAsTheCallerAndLeavesNothingOnTheSession) {
    // Read from inside the request. Here request.path is asked for without the `true`, so a path
    // that was not set fails the statement.
    const QByteArray seen =
        "SELECT current_user || '|' || auth.uid()::text || '|' || current_setting('request.path') || '|' ||"
        " current_setting('transaction_read_only')";
    struct Case {
        const char* name;
        bool readOnly;
        QByteArray sql;
        QByteArray expected;  // empty: fails
    };
    const std::vector<Case> cases = {
        {"read", true, seen, "authenticated|00000000-0000-4000-8000-000000000001|/rest/v1/notes|on"},
        {"write", false, seen, "authenticated|00000000-0000-4000-8000-000000000001|/rest/v1/notes|off"},
        {"failed read", true, "SELECT 1 / 0", {}},
    };
    // Role, claims, path and read-only joined by bars: for a login role `x` a clean session reads
    // `x|||off`.
    const QByteArray clean = login + "|||off";
    ASSERT_EQ(leftOver(), clean);
    for (const Case& c : cases) {
        try {
            const QList<PgResult> r = oneShot(user, c.readOnly, {c.sql});
            EXPECT_EQ(r.at(0).value(0, 0), c.expected) << c.name;
        } catch (const PgError& e) {
            EXPECT_TRUE(c.expected.isEmpty()) << c.name << ": " << e.message().toStdString();
        }
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        // Checked after the failed read too, since role and settings must go back on an error just
        // as on success.
        EXPECT_EQ(leftOver(), clean) << c.name;
    }
}

TEST_F(OneShotTest, CommitsWholeOrNotAtAll) {
    struct Case {
        const char* name;
        bool readOnly, rollback;
        QList<QByteArray> sql;
        const char* sqlstate;  // nullptr: succeeds
        const char* notesAfter;
    };
    // The cases share one table and run in order, so `1,2` from the first stays in all later
    // expectations. Each later case inserts a number of its own, 3 to 6, so a row that should have
    // gone names its case. 25006 is a write in a read-only transaction, 23505 a duplicate key.
    const std::vector<Case> cases = {
        {"two writes",
         false,
         false,
         {"INSERT INTO notes VALUES (1)", "INSERT INTO notes VALUES (2)"},
         nullptr,
         "1,2"},
        {"a failure after a write",
         false,
         false,
         {"INSERT INTO notes VALUES (3)", "SELECT 1 / 0"},
         "22012",
         "1,2"},
        // Temporary tables may be written in a read, anything else not; the refusal takes the whole read
        // along.
        {"a write in a read",
         true,
         false,
         {"INSERT INTO notes VALUES (4)", "CREATE TEMP TABLE later (n int)"},
         "25006",
         "1,2"},
        // Only the commit finds the duplicate: the write must still fail, and take its other rows along.
        {"a failure at commit",
         false,
         false,
         {"INSERT INTO notes VALUES (5)", "INSERT INTO once VALUES (1)"},
         "23505",
         "1,2"},
        {"asked to roll back", false, true, {"INSERT INTO notes VALUES (6)"}, nullptr, "1,2"},
    };
    for (const Case& c : cases) {
        try {
            const QList<PgResult> r = oneShot(self, c.readOnly, c.sql, c.rollback);
            EXPECT_TRUE(c.sqlstate == nullptr) << c.name << ": expected " << c.sqlstate;
            // One result per statement of the caller: whatever is run around them to set role and
            // claims must not show up in the list.
            EXPECT_EQ(r.size(), c.sql.size()) << c.name;
        } catch (const PgError& e) {
            // `none` is no SQLSTATE, so an error in a case that should succeed fails here under
            // its name.
            EXPECT_EQ(e.sqlstate(), QByteArray(c.sqlstate ? c.sqlstate : "none")) << c.name;
        }
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        EXPECT_EQ(notes(), QByteArray(c.notesAfter)) << c.name;
    }
    EXPECT_EQ(conn->exec("SELECT count(*) FROM once").value(0, 0), "1");
}

TEST(RequestHeadersJson, MatchesTheJsonWriterWithoutCredentials) {
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    // QJsonObject sorts its keys, so headers given as x-b, accept, content-type must come out as
    // accept, content-type, x-b. The literal with \xff is split because a following `b` would be
    // read as one more hex digit.
    const std::vector<std::pair<const char*, Headers>> cases = {
        {"none", {}},
        {"plain, out of order", {{"x-b", "2"}, {"accept", "*/*"}, {"content-type", "application/json"}}},
        {"quotes and backslashes", {{"x-q", R"(say "hi" \ bye)"}}},
        {"non-ASCII", {{"x-name", "Jos\xc3\xa9"}}},
        {"not UTF-8",
         {{"x-bad",
           "a\xff"
           "b"}}},
        {"control characters", {{"x-tab", "a\tb"}, {"x-del", "a\x7f"}}},
        {"credentials only", {{"authorization", "Bearer t"}, {"apikey", "k"}, {"cookie", "c=1"}}},
        {"credentials among others", {{"apikey", "k"}, {"prefer", "return=minimal"}, {"cookie", "c"}}},
    };
    for (const auto& [name, headers] : cases) {
        GatewayRequest r;
        QJsonObject expected;
        for (const auto& [k, v] : headers) {
            r.headers.insert(k, v);
            // These three carry credentials and must not reach SQL; with nothing else given, the
            // result is `{}`.
            if (k != "authorization" && k != "apikey" && k != "cookie")
                expected.insert(QString::fromUtf8(k), QString::fromUtf8(v));
        }
        // Compared byte for byte, so order, escapes and the replacement of invalid UTF-8 must all
        // agree with Qt's writer.
        EXPECT_EQ(RequestTransaction::headersJson(r), QJsonDocument(expected).toJson(QJsonDocument::Compact))
            << name;
    }
}

}  // namespace
