// The auth service: sign-up and sign-in errors, refresh-token rotation and reuse, sign-out scopes,
// upgrading an anonymous account, and password recovery by code and by PKCE link.

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// The version header selects the error shape in which `code` is a string, which is the shape the
// code() helper reads. An empty bearer makes keyHeaders fall back to the anonymous project key.
Headers authHeaders(const QString& bearer = {}) {
    Headers h = keyHeaders(bearer);
    addHeader(h, "X-Supabase-Api-Version", "2024-01-01");
    return h;
}

// The path goes to send() unchanged, so a query string in it must already be percent-encoded.
Reply post(const QString& path, const QJsonObject& body, const QString& bearer = {}) {
    return send("POST", path, authHeaders(bearer), QJsonDocument(body).toJson());
}

// No bearer is passed: the refresh token in the body is what identifies the session, and the
// Authorization header carries just the project key.
Reply refresh(const QString& token) {
    return post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
}

// Gives an empty string when `code` is missing or is a number, as in the older error shape, so use
// it only on replies to requests that carried the version header.
QString code(const Reply& r) {
    return r.object().value("code").toString();
}

TEST(GatewayAuthTest, SignInErrorsDoNotTellUnknownFromWrong) {
    REQUIRE_BACKEND();
    const Session s = signUp(QStringLiteral("right-password"));
    // The address was registered in lower case and is sent here in capitals: sign-in has to ignore
    // case and still find the same user.
    const Reply ok = post("/auth/v1/token?grant_type=password",
                          {{"email", s.email.toUpper()}, {"password", "right-password"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.object().value("user").toObject().value("id").toString(), s.userId);

    const Reply wrong =
        post("/auth/v1/token?grant_type=password", {{"email", s.email}, {"password", "wrong-password"}});
    const Reply unknown =
        post("/auth/v1/token?grant_type=password", {{"email", "nobody-" + s.email}, {"password", "x"}});
    // The first pass compares `wrong` with itself; the second is the one that counts, since the
    // unknown address must give a byte-identical body. Any added detail, such as echoing the
    // address, would break this.
    for (const Reply* r : {&wrong, &unknown}) {
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, wrong.body);
        EXPECT_EQ(code(*r), "invalid_credentials");
        EXPECT_EQ(r->header("X-Supabase-Api-Version"), "2024-01-01");
    }
    // Without the version header the older shape comes back.
    const Reply legacy = send("POST", "/auth/v1/token?grant_type=password", keyHeaders(),
                              QJsonDocument(QJsonObject{{"email", s.email}, {"password", "nope"}}).toJson());
    // In the older shape the name moves to `error_code`, and `code` holds the HTTP status as a
    // number.
    EXPECT_EQ(legacy.object().value("error_code").toString(), "invalid_credentials");
    EXPECT_EQ(legacy.object().value("code").toInt(), 400);

    const Reply again = post("/auth/v1/signup", {{"email", s.email}, {"password", "another-one"}});
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(code(again), "user_already_exists");
    // The address is a new one, so the refusal can only come from the password and not from the
    // duplicate check tried just above.
    const Reply weak = post("/auth/v1/signup", {{"email", "weak-" + s.email}, {"password", "123"}});
    EXPECT_EQ(weak.status, 422);
    EXPECT_EQ(code(weak), "weak_password");
    // Lower-casing the message first keeps the check independent of capitals; only this phrase is
    // fixed, not the rest of the sentence.
    EXPECT_TRUE(weak.object().value("message").toString().toLower().contains("password should be"));
}

// The tokens form a chain, each made by spending the one before: s.refreshToken gives t1, and t1
// gives t2. The test walks the chain forward and then steps back to its start.
TEST(GatewayAuthTest, RefreshTokensRotateAndAReusedOldOneEndsTheSession) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const Reply first = refresh(s.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const QString t1 = first.object().value("refresh_token").toString();
    EXPECT_NE(t1, s.refreshToken);
    // The same parent again inside the reuse interval: the same child.
    const Reply retry = refresh(s.refreshToken);
    ASSERT_EQ(retry.status, 200) << retry.body.toStdString();
    // A client that lost the first reply can therefore ask again without being signed out. If the
    // retry made a second child instead, the chain would fork and reuse could no longer be told
    // from a retry.
    EXPECT_EQ(retry.object().value("refresh_token").toString(), t1);

    // Spending t1 is what changes the meaning of the next call: until now, repeating the first
    // token counted as a harmless retry.
    const Reply second = refresh(t1);
    ASSERT_EQ(second.status, 200);
    const QString t2 = second.object().value("refresh_token").toString();
    // The first token's child has been used too: presenting the first again now is theft.
    const Reply stolen = refresh(s.refreshToken);
    EXPECT_EQ(stolen.status, 400);
    EXPECT_EQ(code(stolen), "refresh_token_already_used");
    // t2 was never used, yet it fails too, because reuse ends the whole session. The code is "not
    // found" and not "already used", since the token went away with its session.
    const Reply after = refresh(t2);
    EXPECT_EQ(after.status, 400);
    EXPECT_EQ(code(after), "refresh_token_not_found");
    // The access token from the last good refresh stops working as well, so this endpoint looks up
    // the session and does not rely on the token's signature alone.
    const Reply user =
        send("GET", "/auth/v1/user", authHeaders(second.object().value("access_token").toString()));
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(code(user), "session_not_found");

    // A token that never existed gets the same code as one whose session has ended.
    EXPECT_EQ(code(refresh("made-up-token")), "refresh_token_not_found");
}

// One account holds three sessions: a from the sign-up, b and c from later sign-ins. Each logout
// is judged by which refresh tokens still work afterwards.
TEST(GatewayAuthTest, LogoutScopes) {
    REQUIRE_BACKEND();
    const Session a = signUp(QStringLiteral("pass-word-9"));
    // Each call opens a further session for the same account and returns the whole reply object,
    // with both tokens in it.
    auto signIn = [&a] {
        return post("/auth/v1/token?grant_type=password", {{"email", a.email}, {"password", "pass-word-9"}})
            .object();
    };
    const QJsonObject b = signIn(), c = signIn();
    // "others" keeps the caller's own session.
    EXPECT_EQ(
        send("POST", "/auth/v1/logout?scope=others", authHeaders(b.value("access_token").toString())).status,
        204);
    // Neither a nor c made the logout call, so both must be gone, including the session that came
    // from signing up.
    EXPECT_EQ(refresh(a.refreshToken).status, 400);
    EXPECT_EQ(refresh(c.value("refresh_token").toString()).status, 400);
    // This refresh spends b's token, so the steps below have to go on with the tokens in `kept`.
    // Using b's old refresh token again would test the reuse rule instead of the logout.
    const Reply kept = refresh(b.value("refresh_token").toString());
    EXPECT_EQ(kept.status, 200);
    // The "local" scope ends just the session whose access token makes the call, which by now is
    // the only one left.
    EXPECT_EQ(send("POST", "/auth/v1/logout?scope=local",
                   authHeaders(kept.object().value("access_token").toString()))
                  .status,
              204);
    EXPECT_EQ(refresh(kept.object().value("refresh_token").toString()).status, 400);
}

TEST(GatewayAuthTest, AnonymousAccountGetsAnAddressAndPassword) {
    REQUIRE_BACKEND();
    // A sign-up with neither address nor password creates an anonymous account. The `data` object
    // comes back as the user's metadata.
    const Reply anon = post("/auth/v1/signup", {{"data", QJsonObject{{"display_name", "Anon"}}}});
    ASSERT_EQ(anon.status, 200) << anon.body.toStdString();
    const QJsonObject user = anon.object().value("user").toObject();
    EXPECT_TRUE(user.value("is_anonymous").toBool());
    EXPECT_EQ(user.value("user_metadata").toObject().value("display_name").toString(), "Anon");
    const QString token = anon.object().value("access_token").toString();

    // Ten random hex digits keep the address unique, because accounts from earlier runs may still
    // be in the database.
    const QString email = "upgraded-" + QUuid::createUuid().toString(QUuid::Id128).left(10) + "@example.com";
    // The call carries the anonymous user's own token, so it changes that account in place and
    // does not create another.
    const Reply put =
        send("PUT", "/auth/v1/user", authHeaders(token),
             QJsonDocument(QJsonObject{{"email", email}, {"password", "new-secret-1"}}).toJson());
    ASSERT_EQ(put.status, 200) << put.body.toStdString();
    EXPECT_FALSE(put.object().value("is_anonymous").toBool());
    EXPECT_EQ(put.object().value("email").toString(), email);
    // Setting the current password again is refused. This also shows that the first PUT really
    // stored it and that the old access token still works after the upgrade.
    const Reply same = send("PUT", "/auth/v1/user", authHeaders(token), R"({"password":"new-secret-1"})");
    EXPECT_EQ(code(same), "same_password");
    const Reply in =
        post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "new-secret-1"}});
    EXPECT_EQ(in.status, 200);
    // The same id before and after means that whatever belongs to the anonymous user stays with
    // the upgraded account.
    EXPECT_EQ(in.object().value("user").toObject().value("id").toString(), user.value("id").toString());
}

// Returns the newest mail to this address, taking the highest id as the newest, or an empty string
// if there is none. The address is pasted into the statement as it is, so it must not contain a
// quote; those made by signUp() never do.
QString lastMail(const QString& email) {
    return sql("SELECT body FROM auth.mail_outbox WHERE recipient = '" + email +
               "' ORDER BY id DESC LIMIT 1");
}

TEST(GatewayAuthTest, RecoveryByCodeAndByPkceLink) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    ASSERT_EQ(post("/auth/v1/recover", {{"email", s.email}}).status, 200);
    // An unknown address gets the same answer and no mail.
    EXPECT_EQ(post("/auth/v1/recover", {{"email", "nobody-" + s.email}}).body, "{}");

    const QString mail = lastMail(s.email);
    // The word boundaries stop the pattern from cutting six digits out of a longer run: "1234567"
    // gives no match. Without a match captured(1) is empty, which the size check below reports
    // together with the mail text.
    const QString code6 = QRegularExpression(QStringLiteral("\\b(\\d{6})\\b")).match(mail).captured(1);
    ASSERT_EQ(code6.size(), 6) << mail.toStdString();
    const Reply verified =
        post("/auth/v1/verify", {{"type", "recovery"}, {"email", s.email}, {"token", code6}});
    ASSERT_EQ(verified.status, 200) << verified.body.toStdString();
    EXPECT_EQ(verified.object().value("user").toObject().value("id").toString(), s.userId);
    // The code works once. Sending the identical request again gives the same error code that
    // wrong guesses get.
    EXPECT_EQ(code(post("/auth/v1/verify", {{"type", "recovery"}, {"email", s.email}, {"token", code6}})),
              "otp_expired");

    // One Id128 string has 32 hex characters; doubled it has 64, which lies within the 43 to 128
    // that PKCE allows for a verifier.
    const QByteArray verifier = QUuid::createUuid().toString(QUuid::Id128).toUtf8().repeated(2);
    // The challenge is the unpadded base64url form of the verifier's SHA-256: 32 bytes become 43
    // characters. Padding would make the comparison on the server fail.
    const QString challenge =
        QString::fromUtf8(b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)));
    // The redirect names a foreign host and is percent-encoded by hand, because send() takes the
    // path as already encoded. The request itself still succeeds; what matters is the link in the
    // mail.
    ASSERT_EQ(send("POST", "/auth/v1/recover?redirect_to=http%3A%2F%2Fevil.example%2Fsteal", authHeaders(),
                   QJsonDocument(QJsonObject{{"email", s.email},
                                             {"code_challenge", challenge},
                                             {"code_challenge_method", "s256"}})
                       .toJson())
                  .status,
              200);
    // Takes everything from "http" up to the next white space, so the query string stays attached
    // to the link.
    const QString link = QRegularExpression(QStringLiteral("(http\\S+/auth/v1/verify\\S+)"))
                             .match(lastMail(s.email))
                             .captured(1);
    ASSERT_FALSE(link.isEmpty());
    EXPECT_FALSE(link.contains("evil.example")) << "mail links only lead back to this backend or loopback";
    // send() puts the base address in front again, so it is cut off here. This relies on the link
    // starting with exactly env().url.
    const Reply hop = send("GET", link.mid(env().url.size()), keyHeaders());
    // The 303 is visible only because send() does not follow redirects; the code for the exchange
    // travels in the query of the Location header.
    ASSERT_EQ(hop.status, 303) << hop.body.toStdString();
    const QUrl target(QString::fromUtf8(hop.header("Location")));
    const QString authCode = QUrlQuery(target).queryItemValue("code");
    ASSERT_FALSE(authCode.isEmpty()) << target.toString().toStdString();

    // The wrong verifier must come first: this try uses the code up, which is what the next
    // request depends on.
    const Reply bad =
        post("/auth/v1/token?grant_type=pkce", {{"auth_code", authCode}, {"code_verifier", "wrong"}});
    EXPECT_EQ(code(bad), "bad_code_verifier");
    // A code is good for one try, right or wrong.
    const Reply late = post("/auth/v1/token?grant_type=pkce",
                            {{"auth_code", authCode}, {"code_verifier", QString::fromUtf8(verifier)}});
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(code(late), "flow_state_not_found");
}

// The successful exchange needs a test of its own, since the code in the test above is already
// spent on a wrong verifier.
TEST(GatewayAuthTest, PkceCodeExchangeGivesASession) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const QByteArray verifier = QUuid::createUuid().toString(QUuid::Id128).toUtf8().repeated(2);
    const QString challenge =
        QString::fromUtf8(b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)));
    ASSERT_EQ(post("/auth/v1/recover",
                   {{"email", s.email}, {"code_challenge", challenge}, {"code_challenge_method", "s256"}})
                  .status,
              200);
    const QString link = QRegularExpression(QStringLiteral("(http\\S+/auth/v1/verify\\S+)"))
                             .match(lastMail(s.email))
                             .captured(1);
    const Reply hop = send("GET", link.mid(env().url.size()), keyHeaders());
    const QString authCode =
        QUrlQuery(QUrl(QString::fromUtf8(hop.header("Location")))).queryItemValue("code");
    const Reply session = post("/auth/v1/token?grant_type=pkce",
                               {{"auth_code", authCode}, {"code_verifier", QString::fromUtf8(verifier)}});
    ASSERT_EQ(session.status, 200) << session.body.toStdString();
    EXPECT_EQ(session.object().value("user").toObject().value("id").toString(), s.userId);
    // The claims are the second of the token's three parts, separated by dots. They are only
    // decoded here; the signature is not checked.
    const QJsonObject claims =
        QJsonDocument::fromJson(
            QByteArray::fromBase64(
                session.object().value("access_token").toString().toUtf8().split('.').at(1),
                QByteArray::Base64UrlEncoding))
            .object();
    // The first `amr` entry names how the user proved who they are. It stays "recovery" even
    // though the last step was a PKCE exchange.
    EXPECT_EQ(claims.value("amr").toArray().at(0).toObject().value("method").toString(), "recovery");
}

}  // namespace

namespace {

// A client address of its own for each use, so that one test's limits do not reach another's.
QHostAddress freshClient() {
    // The upper bound of bounded() is exclusive, so each part lies between 1 and 254. That gives
    // about 16 million addresses, all within the loopback range; a repeat is unlikely but not
    // impossible.
    return QHostAddress(QStringLiteral("127.%1.%2.%3")
                            .arg(QRandomGenerator::global()->bounded(1, 255))
                            .arg(QRandomGenerator::global()->bounded(1, 255))
                            .arg(QRandomGenerator::global()->bounded(1, 255)));
}

// This goes through sendRaw() because only that one can bind the socket to a chosen client
// address.
Reply postFrom(const QHostAddress& from, const QByteArray& path, const QJsonObject& body) {
    return sendRaw("POST", path, authHeaders(), QJsonDocument(body).toJson(QJsonDocument::Compact), from);
}

}  // namespace

TEST(GatewayAuthTest, RecoveryCodesSurviveOnlyAFewWrongGuesses) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    ASSERT_EQ(post("/auth/v1/recover", {{"email", s.email}}).status, 200);
    const QString right =
        QRegularExpression(QStringLiteral("\\b(\\d{6})\\b")).match(lastMail(s.email)).captured(1);
    ASSERT_EQ(right.size(), 6);
    // Always six digits and always different from the right code: 000041 gives 000042, and 999999
    // wraps round to 000000. Without the padding a small number would be too short to count as a
    // proper guess.
    const QString wrong = QString::number((right.toInt() + 1) % 1000000).rightJustified(6, '0');
    // Each guess from another address: the count is kept per account, not per client.
    for (int i = 0; i < 5; ++i) {
        const Reply r = postFrom(freshClient(), "/auth/v1/verify",
                                 {{"type", "recovery"}, {"email", s.email}, {"token", wrong}});
        EXPECT_EQ(code(r), "otp_expired") << r.body.toStdString();
    }
    // This is the right code from a client that has made no request yet, so only the account's own
    // count can be the reason for the refusal.
    const Reply late = postFrom(freshClient(), "/auth/v1/verify",
                                {{"type", "recovery"}, {"email", s.email}, {"token", right}});
    EXPECT_EQ(late.status, 403) << "the code is gone after five wrong guesses";
    EXPECT_EQ(code(late), "otp_expired");

    // One client guessing across addresses is slowed down on its own.
    const QHostAddress client = freshClient();
    int limited = 0;
    for (int i = 0; i < 15; ++i) {
        const Reply r = postFrom(client, "/auth/v1/verify",
                                 {{"type", "recovery"},
                                  {"email", "nobody" + QString::number(i) + "@example.com"},
                                  {"token", "123456"}});
        if (r.status == 429) {
            ++limited;
            EXPECT_EQ(code(r), "over_request_rate_limit");
            EXPECT_EQ(r.object().value("message").toString(), "Request rate limit reached");
        }
    }
    // At least 4 of the 15 tries must be refused, so at most 11 may get through.
    EXPECT_GE(limited, 4);
}

TEST(GatewayAuthTest, SignInAndAnonymousSignUpAreThrottledPerClient) {
    REQUIRE_BACKEND();
    const Session s = signUp(QStringLiteral("right-password"));
    // Wrong passwords for one address, from many clients: after ten the address rests, even for the right
    // one.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(postFrom(freshClient(), "/auth/v1/token?grant_type=password",
                           {{"email", s.email}, {"password", "guess"}})
                      .status,
                  400);
    // The password is right and the client is new, so a 429 here can only come from the count kept
    // for the address.
    const Reply rested = postFrom(freshClient(), "/auth/v1/token?grant_type=password",
                                  {{"email", s.email}, {"password", "right-password"}});
    EXPECT_EQ(rested.status, 429);
    EXPECT_EQ(code(rested), "over_request_rate_limit");

    // `burst` is how many requests one client may send in a row before it is refused; `what` only
    // labels failures.
    struct Case {
        const char* what;
        QByteArray path;
        int burst;
    };
    const Case cases[] = {{"anonymous sign-up", "/auth/v1/signup", 30},
                          {"password sign-in", "/auth/v1/token?grant_type=password", 100}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const QHostAddress client = freshClient();
        int refused = 0;
        // Five more than the burst: 35 sign-ups or 105 sign-ins.
        for (int i = 0; i < k.burst + 5; ++i) {
            // An empty object asks for an anonymous account. The sign-ins use a new address each
            // time, because ten failures on a single address would set off the other limit long
            // before the hundred of this one.
            const QJsonObject body =
                k.path.contains("signup")
                    ? QJsonObject{}
                    : QJsonObject{{"email", "nobody" + QString::number(i) + "@example.com"},
                                  {"password", "guess"}};
            const Reply r = postFrom(client, k.path, body);
            if (r.status == 429)
                ++refused;
            else
                EXPECT_LT(r.status, 429) << r.body.toStdString();
        }
        // A few tries come back while the loop runs.
        EXPECT_GE(refused, 1);
        EXPECT_LE(refused, 5);
        // Another client is not slowed down.
        EXPECT_NE(postFrom(freshClient(), k.path,
                           k.path.contains("signup")
                               ? QJsonObject{}
                               : QJsonObject{{"email", "other-" + s.email}, {"password", "x"}})
                      .status,
                  429);
    }
}

// NUL bytes cannot reach the database, and the password hash would cut anything past 72 bytes.
TEST(GatewayAuthTest, NulBytesAndOverlongPasswordsAreRefused) {
    REQUIRE_BACKEND();
    // Built from a QChar because a "\0" literal would be read as an empty C string, and the NUL
    // would never reach the request.
    const QString nul = QString(QChar(0));
    // The cases share this address, so a refused sign-up must leave no account behind; otherwise
    // the 72-byte sign-up at the end would fail as a duplicate.
    const QString email =
        QStringLiteral("n%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    struct Case {
        const char* what;
        QString path;
        QJsonObject body;
        int status;
        const char* code;
    };
    // Sign-in answers a NUL with its ordinary "invalid_credentials", while sign-up and recovery
    // say "validation_failed". The length limit counts UTF-8 bytes, not characters: 37 letters of
    // two bytes make 74 and are refused, although 37 plain letters would fit.
    const Case cases[] = {
        {"NUL in a sign-up address",
         "/auth/v1/signup",
         {{"email", "a" + nul + email}, {"password", "secret-pass"}},
         400,
         "validation_failed"},
        {"NUL in a sign-up password",
         "/auth/v1/signup",
         {{"email", email}, {"password", "secret" + nul + "pass"}},
         400,
         "validation_failed"},
        {"NUL in a sign-in address",
         "/auth/v1/token?grant_type=password",
         {{"email", email + nul}, {"password", "x"}},
         400,
         "invalid_credentials"},
        {"NUL in a sign-in password",
         "/auth/v1/token?grant_type=password",
         {{"email", email}, {"password", "x" + nul}},
         400,
         "invalid_credentials"},
        {"NUL in a recovery address", "/auth/v1/recover", {{"email", email + nul}}, 400, "validation_failed"},
        {"password of 73 bytes",
         "/auth/v1/signup",
         {{"email", email}, {"password", QString(73, 'a')}},
         422,
         "validation_failed"},
        {"password of 37 two-byte letters",
         "/auth/v1/signup",
         {{"email", email}, {"password", QString(37, QChar(0xf1))}},
         422,
         "validation_failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const Reply r = post(k.path, k.body);
        EXPECT_EQ(r.status, k.status) << r.body.toStdString();
        EXPECT_EQ(code(r), k.code);
    }
    // Too short has an error code of its own, different from the one for too long.
    EXPECT_EQ(
        post("/auth/v1/signup", {{"email", email}, {"password", "x"}}).object().value("code").toString(),
        "weak_password");
    // This is the longest password accepted, and the account it creates is the one the next
    // sign-in tries.
    const Reply longest = post("/auth/v1/signup", {{"email", email}, {"password", QString(72, 'a')}});
    EXPECT_EQ(longest.status, 200) << "72 bytes still fit";
    // These are 73 bytes of which the first 72 are the real password, so a check that silently
    // dropped the rest would let them in.
    const Reply cut =
        post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", QString(72, 'a') + "b"}});
    EXPECT_EQ(cut.status, 400) << "a longer password is not the same one";
}
