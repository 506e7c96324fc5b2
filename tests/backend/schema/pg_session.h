/*
 * Gives schema tests a way to run single SQL statements under a chosen identity and to look at
 * rows or errors as plain text. SchemaTest finds the connection string, opens a Db for each test
 * and wraps Db::run in helpers for signed-in users and the service role. Each run takes a Caller,
 * sets its role and claims for one transaction, executes the statement and returns an Outcome.
 * Successful statements are committed, so later calls under another identity see them and the data
 * outlives the test. Errors of the statement itself are returned, while connection and transaction
 * failures are thrown.
 */
#pragma once

// Talks to the local backend's database the way the gateway does: each request is one
// transaction under SET LOCAL ROLE with the caller's JWT claims in request.jwt.claims.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/backend_required.h"

namespace schema_test {

using Param = std::optional<std::string>;

// What one statement gave: its rows as texts (none for SQL null) or the error.
struct Outcome {
    bool ok = false;
    // Stays empty on success, which lets tests compare it with "" to say that a statement was
    // allowed.
    std::string sqlstate;
    std::string message;
    std::vector<std::vector<Param>> rows;
    long affected = 0;

    size_t size() const { return rows.size(); }
    // A missing row, a missing column and SQL null all give an empty string. Use isNull() or
    // size() where the difference matters.
    std::string at(size_t row = 0, size_t col = 0) const {
        if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return {};
        return *rows[row][col];
    }
    // True only if the cell exists and holds null; a result without rows gives false.
    bool isNull(size_t row = 0, size_t col = 0) const {
        return row < rows.size() && col < rows[row].size() && !rows[row][col];
    }
    std::string describe() const { return ok ? "ok" : sqlstate + ": " + message; }
};

// Who runs a statement: a signed-in user, the service role, or the gateway's login role itself.
struct Caller {
    std::string role;  // "" = stay the login role
    std::string userId;

    static Caller user(const std::string& id) { return {"authenticated", id}; }
    static Caller service() { return {"service_role", {}}; }
    static Caller anon() { return {"anon", {}}; }
    static Caller login() { return {{}, {}}; }
};

// An unset variable, an unreadable file, invalid JSON and a missing key all end in an empty
// string, which SetUp takes as no backend.
inline std::string backendConninfo() {
    const QByteArray path = qgetenv("VELKARO_BACKEND_ENV");
    if (path.isEmpty()) return {};
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("DATABASE_URL"))
        .toString()
        .toStdString();
}

class Db {
public:
    explicit Db(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    }
    ~Db() { PQfinish(conn_); }
    // The destructor closes the connection, so a copy would close the same one twice.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // One transaction: role and claims, the statement, then commit (or rollback on error).
    Outcome run(const Caller& who, const std::string& sql, const std::vector<Param>& params = {}) {
        simple("BEGIN");
        if (!who.role.empty()) {
            // SET takes no bound parameters, so the role name becomes part of the SQL text and has
            // to be one of the fixed names from Caller. LOCAL makes it end with the transaction,
            // leaving the login role for the next run.
            simple("SET LOCAL ROLE " + who.role);
            QJsonObject claims{{QStringLiteral("role"), QString::fromStdString(who.role)}};
            if (!who.userId.empty()) claims.insert(QStringLiteral("sub"), QString::fromStdString(who.userId));
            const std::string text = QJsonDocument(claims).toJson(QJsonDocument::Compact).toStdString();
            // The last argument, true, limits the claims to this transaction. The result is not
            // looked at: if this fails, PostgreSQL refuses the statement that follows and that
            // error is returned.
            exec("select set_config('request.jwt.claims', $1, true)", {text});
        }
        Outcome out = exec(sql, params);
        // After an error the transaction accepts nothing but its end. A COMMIT that fails, for
        // instance on a deferred constraint, throws from simple() instead of giving an Outcome.
        simple(out.ok ? "COMMIT" : "ROLLBACK");
        return out;
    }

private:
    void simple(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_, sql.c_str()), &PQclear);
        const auto status = PQresultStatus(res.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error(sql + ": " + PQerrorMessage(conn_));
    }

    Outcome exec(const std::string& sql, const std::vector<Param>& params) {
        std::vector<const char*> values;
        // The pointers refer to the strings in params, which must stay alive until the call
        // returns. A null pointer is sent as SQL null.
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        // No parameter types are given, so the server infers them from the statement; that is why
        // tests write casts such as $1::uuid. Values travel as text in both directions.
        std::unique_ptr<PGresult, decltype(&PQclear)> res(
            PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0),
            &PQclear);
        Outcome out;
        const auto status = PQresultStatus(res.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
            const char* text = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
            // Both fields can be absent, for example when the connection broke; the connection's
            // own message then stands in.
            out.sqlstate = state ? state : "";
            out.message = text ? text : PQerrorMessage(conn_);
            return out;
        }
        out.ok = true;
        const char* tuples = PQcmdTuples(res.get());
        // Some commands report no row count and give an empty string, on which std::stol would
        // throw.
        out.affected = tuples && *tuples ? std::stol(tuples) : 0;
        for (int r = 0; r < PQntuples(res.get()); ++r) {
            std::vector<Param> row;
            for (int c = 0; c < PQnfields(res.get()); ++c) {
                // PQgetvalue returns an empty string for null, so null has to be asked for first.
                if (PQgetisnull(res.get(), r, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(PQgetvalue(res.get(), r, c));
            }
            out.rows.push_back(std::move(row));
        }
        return out;
    }

    PGconn* conn_;
};

struct User {
    std::string id;
    std::string username;
};

inline std::string uniqueSuffix() {
    // Twelve hex digits of a random UUID. Rows outlive the tests, so fixed names would collide on
    // the next run.
    return QUuid::createUuid().toString(QUuid::Id128).left(12).toLower().toStdString();
}

// Signs a user up the way the gateway's auth service does: a row in auth.users with the sign-up
// data, written as the login role.
inline User signUp(Db& db, const std::string& displayName) {
    const std::string username = "u" + uniqueSuffix();
    const auto out =
        db.run(Caller::login(),
               "insert into auth.users (email, raw_user_meta_data) values ($1, "
               "jsonb_build_object('display_name', $2::text, 'username', $3::text)) returning id",
               {username + "@example.test", displayName, username});
    // Thrown rather than recorded, because nothing after a failed sign-up could work without the
    // id.
    if (!out.ok) throw std::runtime_error("sign-up failed: " + out.describe());
    return {out.at(), username};
}

// A database connection as the gateway's login role; tests skip when no backend runs.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string conninfo = backendConninfo();
        if (conninfo.empty())
            SKIP_OR_FAIL_WITHOUT_BACKEND("VELKARO_BACKEND_ENV is not set: no local backend");
        // The constructor throws if it cannot connect, so a configured but unreachable backend
        // fails the test instead of skipping it.
        db = std::make_unique<Db>(conninfo);
    }

    Outcome as(const User& who, const std::string& sql, const std::vector<Param>& params = {}) {
        return db->run(Caller::user(who.id), sql, params);
    }
    Outcome asService(const std::string& sql, const std::vector<Param>& params = {}) {
        return db->run(Caller::service(), sql, params);
    }
    // Runs a statement that must succeed and gives its first value.
    std::string value(const User& who, const std::string& sql, const std::vector<Param>& params = {}) {
        const auto out = as(who, sql, params);
        // EXPECT because ASSERT needs a function returning void. After a failure the test goes on
        // with an empty string.
        EXPECT_TRUE(out.ok) << sql << " -> " << out.describe();
        return out.at();
    }
    std::string serviceValue(const std::string& sql, const std::vector<Param>& params = {}) {
        const auto out = asService(sql, params);
        EXPECT_TRUE(out.ok) << sql << " -> " << out.describe();
        return out.at();
    }

    std::unique_ptr<Db> db;
};

}  // namespace schema_test
