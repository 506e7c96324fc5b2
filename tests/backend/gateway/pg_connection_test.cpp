// The gateway's database connection in-process, on the test backend's database: statements kept
// prepared (bounded, forgotten when the session goes, re-planned after DDL), pipelines that fail
// part-way, and the request headers SQL is given.

#include "backend/gateway/pg_connection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "backend/gateway/gateway_request.h"
#include "backend/gateway/request_transaction.h"
#include "tests/backend/gateway/gateway_fixture.h"

namespace {

using gateway_fixture::env;

class PgConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_BACKEND();
        conn = std::make_unique<PgConnection>(env().databaseUrl.toUtf8());
    }

    // Statements the server holds prepared for this session.
    qint64 preparedOnServer() {
        return conn->exec("SELECT count(*) FROM pg_prepared_statements").value(0, 0).toLongLong();
    }

    QByteArray reused(const QByteArray& sql, const SqlParams& params = {}) {
        return conn->pipeline({{sql, &params, true}}).at(0).value(0, 0);
    }

    std::unique_ptr<PgConnection> conn;
};

TEST_F(PgConnectionTest, ReusedStatementIsPreparedOnceAndBindsEachCallsValues) {
    for (const char* value : {"one", "two", "three"}) {
        SqlParams p;
        p.add(QByteArray(value));
        EXPECT_EQ(reused("SELECT upper($1)", p), QByteArray(value).toUpper());
    }
    EXPECT_EQ(preparedOnServer(), 1);
    EXPECT_EQ(conn->preparedCount(), 1);
}

TEST_F(PgConnectionTest, PreparedStatementsStayBoundedUnderDistinctTexts) {
    const int distinct = int(PgConnection::maxPrepared) + 40;
    for (int i = 0; i < distinct; ++i)
        ASSERT_EQ(reused("SELECT " + QByteArray::number(i) + "::text"), QByteArray::number(i));
    EXPECT_LE(preparedOnServer(), PgConnection::maxPrepared);
    EXPECT_EQ(preparedOnServer(), conn->preparedCount());
    // Ones dropped by the bound are prepared again when they come back.
    EXPECT_EQ(reused("SELECT 0::text"), "0");
}

TEST_F(PgConnectionTest, StatementWhoseTextFailsIsNotRememberedAsPrepared) {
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
    other.exec("SELECT pg_terminate_backend($1::int, 5000)", p);
    EXPECT_THROW(reused("SELECT 'before'"), PgError);
    conn->ensureOpen();
    EXPECT_EQ(reused("SELECT 'before'"), "before");
    EXPECT_EQ(preparedOnServer(), 1);
}

TEST_F(PgConnectionTest, FailurePartWayRollsBackAndLeavesTheConnectionUsable) {
    conn->run("CREATE TEMP TABLE notes (n int)");
    const SqlParams none;
    struct Case {
        const char* name;
        QByteArray failing;
        const char* sqlstate;
    };
    const std::vector<Case> cases = {
        {"a statement the server refuses", "SELECT 1 / 0", "22012"},
        // Refused before anything is sent: the pipeline must not be left half-written.
        {"a NUL byte in the text", QByteArray("SELECT 1\0", 9), "22021"},
    };
    for (const Case& c : cases) {
        try {
            conn->pipeline({{"BEGIN", nullptr, true},
                            {"INSERT INTO notes VALUES (1)", &none, true},
                            {c.failing, &none, true},
                            {"COMMIT", nullptr, true}});
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.name;
        }
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        EXPECT_EQ(conn->exec("SELECT count(*) FROM notes").value(0, 0), "0") << c.name;
    }
}

TEST(RequestHeadersJson, MatchesTheJsonWriterWithoutCredentials) {
    using Headers = QList<QPair<QByteArray, QByteArray>>;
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
            if (k != "authorization" && k != "apikey" && k != "cookie")
                expected.insert(QString::fromUtf8(k), QString::fromUtf8(v));
        }
        EXPECT_EQ(RequestTransaction::headersJson(r), QJsonDocument(expected).toJson(QJsonDocument::Compact))
            << name;
    }
}

}  // namespace
