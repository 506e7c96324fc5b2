/*
 * Gives realtime tests a connection to a running local backend, rows to work on and signed tokens.
 * SetUp loads the settings file named by an environment variable and opens the database session
 * that the user, chat and message helpers share, so those helpers depend on it having succeeded.
 * Rows are written straight to the database, while probes connect to the gateway, so what a probe
 * receives has travelled the whole way from commit to socket. The free functions at the end build
 * the join configuration that a probe sends and reduce its reply to one comparable string.
 */
#pragma once

// Users, chats and tokens for the realtime tests, made directly in the local backend's database
// (the way its auth service makes them), and tokens signed with the backend's own secret.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <memory>
#include <string>

#include "tests/backend/realtime/phoenix_probe.h"
#include "tests/backend/schema/pg_session.h"
#include "tests/support/backend_required.h"

// Readable failure messages for the Qt values the tests compare.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// global namespace beside the Qt types. Inside realtime_test they would not be found.
inline void PrintTo(const QJsonObject& o, std::ostream* os) {
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray& a, std::ostream* os) {
    *os << QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

namespace realtime_test {

struct BackendEnv {
    QString url;
    QString anonKey;
    QString serviceKey;
    std::string databaseUrl;
    QByteArray jwtSecret;

    // Gives nullopt when the variable is unset or its file cannot be opened. A file that opens but
    // lacks a key, or is not a JSON object, still yields a BackendEnv whose missing values are
    // empty strings.
    static std::optional<BackendEnv> load() {
        const QByteArray path = qgetenv("VELKARO_BACKEND_ENV");
        if (path.isEmpty()) return std::nullopt;
        QFile file(QString::fromLocal8Bit(path));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        BackendEnv e;
        e.url = o.value("SUPABASE_URL").toString();
        e.anonKey = o.value("SUPABASE_ANON_KEY").toString();
        e.serviceKey = o.value("SUPABASE_SERVICE_ROLE_KEY").toString();
        e.databaseUrl = o.value("DATABASE_URL").toString().toStdString();
        e.jwtSecret = o.value("JWT_SECRET").toString().toUtf8();
        return e;
    }

    // A user access token as the auth service issues them, valid for `seconds` (negative: expired).
    QString token(const std::string& userId, qint64 seconds) const {
        // One clock reading feeds both iat and exp, so their distance is exactly `seconds`; with
        // -10 the token expired ten seconds before it was issued.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject claims{{"sub", QString::fromStdString(userId)},
                                 {"role", "authenticated"},
                                 {"aud", "authenticated"},
                                 {"iat", double(now)},
                                 {"exp", double(now + seconds)},
                                 {"is_anonymous", false}};
        // JWT segments use the URL alphabet of base64 without '=' padding; the signature below
        // must be encoded the same way.
        auto part = [](const QJsonObject& o) {
            return QJsonDocument(o)
                .toJson(QJsonDocument::Compact)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        // The HMAC covers these exact bytes, header and claims already encoded and joined by a
        // dot, so the string that is signed must also be the one that is sent.
        const QByteArray signing = part(QJsonObject{{"alg", "HS256"}, {"typ", "JWT"}}) + '.' + part(claims);
        const QByteArray sig =
            QMessageAuthenticationCode::hash(signing, jwtSecret, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        return QString::fromLatin1(signing + '.' + sig);
    }
};

class RealtimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto e = BackendEnv::load();
        if (!e) SKIP_OR_FAIL_WITHOUT_BACKEND("VELKARO_BACKEND_ENV is not set: no local backend");
        env = *e;
        db = std::make_unique<schema_test::Db>(env.databaseUrl);
    }

    schema_test::User user(const std::string& name) { return schema_test::signUp(*db, name); }

    // Creates one group chat, adds the members one by one and returns the chat's id. Failures are
    // reported with EXPECT because GoogleTest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    std::string chatOf(const std::vector<schema_test::User>& members) {
        const auto chat =
            db->run(schema_test::Caller::service(),
                    "insert into public.chats (kind, title) values ('group', 'Sala') returning id");
        EXPECT_TRUE(chat.ok) << chat.describe();
        for (const auto& m : members) {
            const auto r = db->run(schema_test::Caller::service(),
                                   "insert into public.chat_members (chat_id, user_id) values ($1, $2)",
                                   {chat.at(), m.id});
            EXPECT_TRUE(r.ok) << r.describe();
        }
        return chat.at();
    }

    // Inserts a message as the service role and gives its id.
    std::string post(const std::string& chat, const schema_test::User& sender, const std::string& body,
                     const std::string& kind = "text") {
        const auto r =
            db->run(schema_test::Caller::service(),
                    "insert into public.messages (chat_id, sender_id, body, kind) values ($1, $2, $3, $4) "
                    "returning id",
                    {chat, sender.id, body, kind});
        EXPECT_TRUE(r.ok) << r.describe();
        return r.at();
    }

    // Each call opens a socket of its own. The probe is returned even when it did not open, with
    // the failure already recorded.
    std::unique_ptr<PhoenixProbe> probe(const QString& vsn = QStringLiteral("1.0.0")) {
        auto p = std::make_unique<PhoenixProbe>(env.url, env.anonKey, vsn);
        EXPECT_TRUE(p->waitOpen()) << "the realtime socket did not open";
        return p;
    }

    QString tokenOf(const schema_test::User& u, qint64 seconds = 3600) const {
        return env.token(u.id, seconds);
    }

    BackendEnv env;
    std::unique_ptr<schema_test::Db> db;
};

// The filter key is left out when empty, so the listener then asks for the table's changes without
// a condition.
inline QJsonObject listener(const QString& event, const QString& table, const QString& filter = {}) {
    QJsonObject o{{"event", event}, {"schema", "public"}, {"table", table}};
    if (!filter.isEmpty()) o.insert("filter", filter);
    return o;
}

// Defaults to no acknowledgement and no echo of the sender's own broadcasts; tests that need
// either one overwrite the "broadcast" entry.
inline QJsonObject changesConfig(const QJsonArray& listeners) {
    return QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                       {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                       {"postgres_changes", listeners},
                       {"private", false}};
}

// A missing reply gets a text of its own, so a failed comparison tells a timeout from a refusal
// with status "error".
inline QString statusOf(const std::optional<Frame>& reply) {
    return reply ? reply->payload.toObject().value("status").toString() : QStringLiteral("<no reply>");
}

}  // namespace realtime_test
