// Tokens and keys that must not pass: every surface refuses them with its own error shape.

#include <QDateTime>

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// Sends bad tokens and bad API keys to the REST, auth, storage and functions paths and checks how
// each refuses them. Suite setup makes a table whose single row belongs to a random owner, and the
// REST calls read it. One test signs up a user, builds bad tokens around that user's id and
// session, and ends with the genuine token as a control. The other varies the key headers and
// expects one answer from all the paths.
class GatewayTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suite setup runs before any test body reaches REQUIRE_BACKEND, so it needs its own
        // check.
        if (!env().ok) return;
        // Safe to repeat on a kept database: the policy is dropped first because CREATE POLICY
        // fails on an existing name, and row 1 stays if already there. The grant lets the genuine
        // token get an empty list instead of a permission error.
        sql("CREATE TABLE IF NOT EXISTS public.gw_token_rows (id int PRIMARY KEY, owner uuid);"
            "ALTER TABLE public.gw_token_rows ENABLE ROW LEVEL SECURITY;"
            "DROP POLICY IF EXISTS own ON public.gw_token_rows;"
            "CREATE POLICY own ON public.gw_token_rows FOR SELECT USING (owner = auth.uid());"
            "GRANT SELECT ON public.gw_token_rows TO anon, authenticated;"
            "INSERT INTO public.gw_token_rows VALUES (1, gen_random_uuid()) ON CONFLICT DO NOTHING");
    }
};

// The expiry is absolute, in seconds since the epoch, so callers pass now + 600 for a live token
// and now - 5 for an expired one.
QJsonObject userClaims(const QString& sub, qint64 exp) {
    return QJsonObject{{"sub", sub},
                       {"role", "authenticated"},
                       {"aud", "authenticated"},
                       {"exp", double(exp)},
                       {"iat", double(QDateTime::currentSecsSinceEpoch())}};
}

TEST_F(GatewayTokenTest, BadTokensAreRefusedEverywhere) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QList<QByteArray> parts = s.accessToken.toUtf8().split('.');
    ASSERT_EQ(parts.size(), 3);
    // The same signature over claims that were changed to the service role.
    QJsonObject elevated =
        QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
    elevated.insert("role", "service_role");
    // Header and signature are reused unchanged, so the signature still belongs to the old claims.
    const QByteArray tampered =
        parts[0] + '.' + b64url(QJsonDocument(elevated).toJson(QJsonDocument::Compact)) + '.' + parts[2];

    struct Case {
        const char* name;
        QByteArray token;
        const char* restCode;
    };
    // Only the expired token expects PGRST303. The "alg none" token keeps its final dot, which
    // gives it three parts with an empty signature.
    const QList<Case> cases = {
        {"tampered claims", tampered, "PGRST301"},
        {"signed with another secret",
         signJwt(userClaims(s.userId, now + 600), "not-the-secret-of-this-backend-000000"), "PGRST301"},
        {"alg none",
         b64url(R"({"alg":"none","typ":"JWT"})") + '.' +
             b64url(QJsonDocument(userClaims(s.userId, now + 600)).toJson(QJsonDocument::Compact)) + '.',
         "PGRST301"},
        {"HS512 header over an HS256 signature",
         signJwt(userClaims(s.userId, now + 600), env().secret, R"({"alg":"HS512","typ":"JWT"})"),
         "PGRST301"},
        {"expired", signJwt(userClaims(s.userId, now - 5), env().secret), "PGRST303"},
        {"not a token", "abc.def", "PGRST301"},
        {"unknown role",
         signJwt(QJsonObject{{"sub", s.userId}, {"role", "postgres"}, {"exp", double(now + 600)}},
                 env().secret),
         "PGRST301"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply rest =
            send("GET", "/rest/v1/gw_token_rows?select=id", keyHeaders(QString::fromUtf8(c.token)));
        EXPECT_EQ(rest.status, 401);
        EXPECT_EQ(rest.object().value("code").toString(), QString::fromLatin1(c.restCode));
        EXPECT_TRUE(rest.header("WWW-Authenticate").startsWith("Bearer error=\"invalid_token\""));
        // Wrapping the code in QByteArray compares the text; two bare char pointers would compare
        // addresses.
        if (QByteArray(c.restCode) == "PGRST303") {
            EXPECT_EQ(rest.object().value("message").toString(), "JWT expired");
        }

        Headers auth = keyHeaders(QString::fromUtf8(c.token));
        addHeader(auth, "X-Supabase-Api-Version", "2024-01-01");
        const Reply user = send("GET", "/auth/v1/user", auth);
        EXPECT_EQ(user.status, 403);
        EXPECT_EQ(user.object().value("code").toString(), "bad_jwt");

        const Reply fn =
            send("POST", "/functions/v1/delete-account", keyHeaders(QString::fromUtf8(c.token)), "{}");
        EXPECT_EQ(fn.status, 401);
        EXPECT_EQ(fn.object().value("message").toString(), "Invalid JWT");

        const Reply storage = send("POST", "/storage/v1/object/list/avatars",
                                   keyHeaders(QString::fromUtf8(c.token)), R"({"prefix":""})");
        // The HTTP status and the body disagree here: 400 on the wire, and 403 as a string in
        // statusCode.
        EXPECT_EQ(storage.status, 400);
        EXPECT_EQ(storage.object().value("statusCode").toString(), "403");
        EXPECT_EQ(storage.object().value("error").toString(), "InvalidJWT");
    }
    // The genuine token still works, and row security hides the row it does not own.
    const Reply ok = send("GET", "/rest/v1/gw_token_rows?select=id", keyHeaders(s.accessToken));
    // Without this control, a gateway that refused every token would pass the loop above.
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.array().size(), 0);
}

TEST_F(GatewayTokenTest, ApiKeyIsRequiredAndChecked) {
    REQUIRE_BACKEND();
    struct Case {
        const char* name;
        Headers headers;
        const char* message;
    };
    // A genuine token, so the last case shows that a valid user token does not stand in for a key.
    const QByteArray userToken = signUp().accessToken.toUtf8();
    const QList<Case> cases = {
        {"no key", {}, "No API key found in request"},
        {"unknown key", {{"apikey", "sb_publishable_made_up"}}, "Invalid API key"},
        {"user token as key",
         {{"apikey", userToken}, {"Authorization", "Bearer " + userToken}},
         "Invalid API key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* path :
             {"/rest/v1/gw_token_rows", "/auth/v1/user", "/storage/v1/bucket", "/functions/v1/translate"}) {
            SCOPED_TRACE(path);
            const Reply r = send("GET", path, c.headers);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.object().value("message").toString(), QString::fromLatin1(c.message));
        }
    }
}

}  // namespace
