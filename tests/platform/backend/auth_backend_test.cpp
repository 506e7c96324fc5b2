/*
 * Runs the auth client against a real backend through sign-up, sign-in, anonymous accounts,
 * password reset and session refresh. Each Client brings its own session store, verifier store and
 * log of HTTP calls, while EventLog gathers the auth state events. A new listener is first sent
 * the current state, so tests that log events wait for that line before they act. Refresh tests do
 * not wait for real expiry: they move the client's expiry or re-sign the token, then count refresh
 * calls. Building a second client from a serialized session plays the part of a restart.
 */
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

#include "platform/async/detached.h"
#include "platform/backend/auth_error.h"
#include "tests/platform/backend/backend_fixture.h"

using namespace backend_fixture;
using testing_support::run;
using testing_support::waitUntil;

namespace {

// Every state event of one client, as "<event>" or "<event> (sin sesión)".
struct EventLog {
    explicit EventLog(AuthClient& auth) {
        // Both callbacks capture this, so an EventLog must stay where it was built: a copied or
        // moved one would still write to the old address.
        subscription = auth.onAuthStateChange().listen(
            [this](const AuthState& s) {
                lines << authChangeEventName(s.event) +
                             (s.session ? QString() : QStringLiteral(" (sin sesión)"));
                if (s.session) tokens << s.session->accessToken;
            },
            [this](std::exception_ptr e) { errors << errorMessage(e); });
    }
    QStringList lines;
    QStringList tokens;
    QStringList errors;
    // Declared last, so it is destroyed first and delivery stops before the lists that the
    // callbacks write to are gone.
    Subscription subscription;
};

// Also serves as the ordinary request of the refresh tests: it goes out with the client's session,
// so a session about to expire is renewed on the way. It needs a signed-in client, as the filter
// uses its id.
QJsonObject profileOf(Client& c) {
    return run(c.from(QStringLiteral("profiles"))
                   .select(QStringLiteral("id,display_name,username"))
                   .eq(QStringLiteral("id"), c.id())
                   .single());
}

}  // namespace

TEST(AuthBackendTest, SignUpSignOutAndSignIn) {
    REQUIRE_BACKEND();
    Client c = makeClient();
    EventLog events(c.auth());
    ASSERT_TRUE(waitUntil([&] { return !events.lines.isEmpty(); }));
    EXPECT_EQ(events.lines, QStringList{QStringLiteral("initialSession (sin sesión)")});

    c.email = freshEmail();
    const QString username = freshUsername();
    const AuthResponse up =
        run(c.auth().signUp(c.email, c.password,
                            QJsonObject{{QStringLiteral("display_name"), QStringLiteral("Ana")},
                                        {QStringLiteral("username"), username}}));
    ASSERT_TRUE(up.session);
    EXPECT_EQ(up.user.value(QStringLiteral("email")).toString(), c.email);
    EXPECT_EQ(c.id(), up.user.value(QStringLiteral("id")).toString());
    EXPECT_GT(c.auth().expiresAt(), c.nowSecs());
    // The session reached the store, and the backend made the profile from the user data.
    const auto stored = AuthSession::parse(run(c.sessions->read()).value_or(QString()), 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, c.auth().accessToken());
    const QJsonObject profile = profileOf(c);
    EXPECT_EQ(profile.value(QStringLiteral("display_name")).toString(), QStringLiteral("Ana"));
    EXPECT_EQ(profile.value(QStringLiteral("username")).toString(), username);

    const QString id = c.id();
    // Signing out has to clear the session both in memory and in the store; a copy left in the
    // store could be restored later.
    run(c.auth().signOut());
    EXPECT_FALSE(c.auth().currentSession());
    EXPECT_FALSE(run(c.sessions->read()));

    // errorOf hands back the failure of the expected type, and the ASSERT guards the dereferences
    // that follow.
    const auto wrong =
        errorOf<AuthError>(c.auth().signInWithPassword(c.email, QStringLiteral("otra-cosa-99")));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status(), 400);
    EXPECT_EQ(wrong->code(), QStringLiteral("invalid_credentials"));
    EXPECT_TRUE(wrong->message().toLower().contains(QStringLiteral("invalid login")))
        << wrong->text().toStdString();

    // The address is still registered although its owner is signed out, so a second sign-up must
    // fail.
    const auto again = errorOf<AuthError>(c.auth().signUp(c.email, c.password));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->message().toLower().contains(QStringLiteral("already registered")))
        << again->text().toStdString();

    const AuthResponse in = run(c.auth().signInWithPassword(c.email, c.password));
    ASSERT_TRUE(in.session);
    EXPECT_EQ(c.id(), id);
    // One line each for the start, the sign-up, the sign-out and the last sign-in: the two failed
    // attempts in between add no event.
    EXPECT_EQ(events.lines,
              (QStringList{QStringLiteral("initialSession (sin sesión)"), QStringLiteral("signedIn"),
                           QStringLiteral("signedOut (sin sesión)"), QStringLiteral("signedIn")}));
    // No failure text may carry a credential.
    for (const auto& text : {wrong->text(), again->text()}) {
        EXPECT_FALSE(text.contains(c.password));
        EXPECT_FALSE(text.contains(env().anonKey));
    }
}

TEST(AuthBackendTest, AnonymousAccountGetsAnAddress) {
    REQUIRE_BACKEND();
    Client c = makeClient();
    const AuthResponse r = run(c.auth().signInAnonymously(
        QJsonObject{{QStringLiteral("display_name"), QStringLiteral("Invitado")}}));
    ASSERT_TRUE(r.session);
    EXPECT_TRUE(r.user.value(QStringLiteral("is_anonymous")).toBool());
    EXPECT_EQ(profileOf(c).value(QStringLiteral("display_name")).toString(), QStringLiteral("Invitado"));
    // User data is optional for an anonymous account, and each such sign-in makes a separate
    // account.
    Client empty = makeClient();
    ASSERT_TRUE(run(empty.auth().signInAnonymously()).session);
    EXPECT_NE(empty.id(), c.id());

    EventLog events(c.auth());
    ASSERT_TRUE(waitUntil([&] { return events.lines.size() == 1; }));  // the replay of the latest state
    // Adding an address and a password turns the anonymous account into one that can sign in
    // elsewhere. The account must stay the same, which a second client proves at the end by
    // signing in with both and reaching the same id.
    UserAttributes attach;
    attach.email = freshEmail();
    attach.password = QStringLiteral("Nueva-clave-77");
    const QJsonObject user = run(c.auth().updateUser(attach));
    EXPECT_EQ(user.value(QStringLiteral("email")).toString(), *attach.email);
    EXPECT_EQ(events.lines.last(), QStringLiteral("userUpdated"));
    EXPECT_EQ(c.auth().currentSession()->user.value(QStringLiteral("email")).toString(), *attach.email);

    Client again = makeClient();
    run(again.auth().signInWithPassword(*attach.email, *attach.password));
    EXPECT_EQ(again.id(), c.id());
}

TEST(AuthBackendTest, PasswordResetThroughTheMailedCode) {
    REQUIRE_BACKEND();
    Client c = signedUpClient();
    const QString id = c.id();
    run(c.auth().signOut());

    run(c.auth().resetPasswordForEmail(c.email, QStringLiteral("http://localhost/recuperar")));
    // Asking for the mail leaves a verifier in this client's store: 112 hex digits, which is 56
    // bytes, and a /recovery suffix. The exchange below is given only the code, so it has to run
    // on this same client, and it removes the verifier once it succeeds.
    const QString verifier = run(c.verifiers->read()).value_or(QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{112}/recovery$")).match(verifier).hasMatch())
        << verifier.toStdString();

    // The mail's link leads to the redirect address with the code the client redeems.
    const QString mail =
        sql(QStringLiteral("select body from auth.mail_outbox where recipient = '%1' and kind = 'recovery'"
                           " order by id desc limit 1")
                .arg(c.email));
    const auto link = QRegularExpression(QStringLiteral("(https?://\\S+)")).match(mail);
    ASSERT_TRUE(link.hasMatch()) << mail.toStdString();
    QNetworkAccessManager nam;
    // The link in the mail is already percent-encoded; fromEncoded takes it as such.
    QNetworkRequest request(QUrl::fromEncoded(link.captured(1).toUtf8()));
    request.setRawHeader("apikey", env().anonKey.toUtf8());
    // The redirect must not be followed: nothing needs to listen at the localhost address, and the
    // code is read from the Location header of this very reply.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager is the parent of its replies. Declared after nam, the pointer deletes the reply
    // first; the other way round it would be deleted twice.
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    const QUrl target(QString::fromUtf8(reply->rawHeader("Location")));
    const QString code = QUrlQuery(target).queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty()) << target.toString().toStdString();

    EventLog events(c.auth());
    ASSERT_TRUE(waitUntil([&] { return events.lines.size() == 1; }));
    // Redeeming the code signs the client in again, but the event is passwordRecovery rather than
    // signedIn, so a listener can tell that a new password is due.
    const AuthResponse r = run(c.auth().exchangeCodeForSession(code));
    ASSERT_TRUE(r.session);
    EXPECT_EQ(c.id(), id);
    EXPECT_EQ(events.lines.last(), QStringLiteral("passwordRecovery"));
    EXPECT_FALSE(run(c.verifiers->read()));

    UserAttributes change;
    change.password = QStringLiteral("Otra-clave-2024");
    run(c.auth().updateUser(change));
    // A fresh client shares no state with c, so its sign-in shows that the backend itself took the
    // new password.
    Client later = makeClient();
    run(later.auth().signInWithPassword(c.email, *change.password));
    EXPECT_EQ(later.id(), id);
}

namespace {

// Both parameters are references kept across the suspension, so the caller must keep them alive
// until the entry appears. Success and failure each append exactly one line, which lets the caller
// wait for a count.
QCoro::Task<> refreshInto(AuthClient& auth, QStringList& tokens) {
    try {
        const AuthSession s = co_await auth.refreshSession();
        tokens << s.accessToken;
    } catch (...) {
        tokens << QStringLiteral("failed: ") + errorMessage(std::current_exception());
    }
}

}  // namespace

TEST(AuthBackendTest, TenConcurrentCallersCauseOneRefresh) {
    REQUIRE_BACKEND();
    Client c = signedUpClient();
    const AuthSession before = *c.auth().currentSession();
    EventLog events(c.auth());
    ASSERT_TRUE(waitUntil([&] { return events.lines.size() == 1; }));

    QStringList tokens;
    // All ten are started before the test goes back to the event loop, so they overlap and must
    // share the one refresh in flight.
    for (int i = 0; i < 10; ++i) launchDetached(refreshInto(c.auth(), tokens));
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 10; }));
    EXPECT_EQ(c.http->count(kRefreshCall), 1);
    EXPECT_EQ(tokens.count(tokens.first()), 10) << tokens.join(QLatin1Char('\n')).toStdString();
    // A refresh replaces the refresh token as well, so a second parallel call would have presented
    // a token already used.
    EXPECT_NE(c.auth().currentSession()->refreshToken, before.refreshToken);
    EXPECT_EQ(events.lines, (QStringList{QStringLiteral("signedIn"), QStringLiteral("tokenRefreshed")}));
    EXPECT_EQ(AuthSession::parse(run(c.sessions->read()).value_or(QString()), 0)->accessToken,
              tokens.first());
    // The rotated token is the one requests now carry.
    EXPECT_EQ(profileOf(c).value(QStringLiteral("id")).toString(), c.id());

    // The next refresh is a new one.
    run(c.auth().refreshSession());
    EXPECT_EQ(c.http->count(kRefreshCall), 2);
}

TEST(AuthBackendTest, ExpiringSessionIsRenewedBeforeTheRequest) {
    REQUIRE_BACKEND();
    Client c = signedUpClient();
    // With 300 seconds left the request goes out as it is; with 60 left, further down, a refresh
    // has to come first. The two values hold the threshold between them without fixing it.
    c.expireIn(300);
    profileOf(c);
    EXPECT_EQ(c.http->count(kRefreshCall), 0);

    c.expireIn(60);
    // Emptied so that the indexes below count from this request: entry 0 is the refresh and entry
    // 1 the query that waited for it.
    c.http->sent.clear();
    const QString refreshBefore = c.auth().currentSession()->refreshToken;
    EXPECT_EQ(profileOf(c).value(QStringLiteral("id")).toString(), c.id());
    ASSERT_EQ(c.http->sent.size(), 2);
    EXPECT_TRUE(c.http->sent[0].startsWith(kRefreshCall));
    EXPECT_TRUE(c.http->sent[1].startsWith(QStringLiteral("GET /rest/v1/profiles?")));
    EXPECT_NE(c.auth().currentSession()->refreshToken, refreshBefore);
}

namespace {

// JWT parts use the URL-safe alphabet without trailing padding.
QByteArray b64url(const QByteArray& d) {
    return d.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The session's access token with a new expiry, signed like the backend signs.
QString reissued(const QString& token, qint64 exp) {
    // A token is header.claims.signature. The header is kept as it is, the claims are edited and
    // the old signature is dropped, since it would not match the new claims.
    const auto parts = token.toUtf8().split('.');
    QJsonObject claims =
        QJsonDocument::fromJson(QByteArray::fromBase64(parts.value(1), QByteArray::Base64UrlEncoding))
            .object();
    claims[QStringLiteral("exp")] = exp;
    // Keeps the issue time an hour before the expiry: for an expiry 120 seconds ago, the token was
    // issued 3720 seconds ago.
    claims[QStringLiteral("iat")] = exp - 3600;
    const QByteArray body =
        parts.value(0) + '.' + b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    // HMAC-SHA256 covers the encoded header and claims with the dot between them, so the kept
    // header must already name that algorithm.
    const QByteArray mac =
        QMessageAuthenticationCode::hash(body, env().jwtSecret.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromUtf8(body + '.' + b64url(mac));
}

}  // namespace

TEST(AuthBackendTest, ExpiredAccessTokenIsRenewedOrReportedAsExpired) {
    REQUIRE_BACKEND();
    ASSERT_FALSE(env().jwtSecret.isEmpty()) << "env.json carries no JWT_SECRET";
    Client first = signedUpClient();
    const qint64 past = first.nowSecs() - 120;

    // The stored session expired a while ago: the first request renews it.
    AuthSession expired = *first.auth().currentSession();
    expired.accessToken = reissued(expired.accessToken, past);
    // Claim and recorded expiry are moved together here, so client and server agree that the token
    // is over. The refresh token is untouched and can still renew it.
    expired.expiresAt = past;
    Client restored = makeClient(expired.serialize());
    // Restoring alone does not refresh: the expired token stays in place until a request needs it.
    EXPECT_EQ(restored.auth().accessToken(), expired.accessToken);
    EXPECT_EQ(profileOf(restored).value(QStringLiteral("id")).toString(), first.id());
    EXPECT_EQ(restored.http->count(kRefreshCall), 1);

    // A token the server finds expired while the client thinks it fresh surfaces as "JWT expired".
    Client fresh = signedUpClient();
    AuthSession stale = *fresh.auth().currentSession();
    // Only the token changes; expiresAt still lies ahead. The client goes by expiresAt, so it
    // sends the token without a refresh and the server answers 401.
    stale.accessToken = reissued(stale.accessToken, past);
    Client fooled = makeClient(stale.serialize());
    const auto e = errorOf<BackendError>(fooled.from(QStringLiteral("profiles")).select().execute());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 401);
    EXPECT_TRUE(e->text().contains(QStringLiteral("JWT expired")) ||
                e->text().contains(QStringLiteral("PGRST301")))
        << e->text().toStdString();
    EXPECT_FALSE(e->text().contains(stale.accessToken));
}

TEST(AuthBackendTest, AutomaticRefreshFollowsTheClock) {
    REQUIRE_BACKEND();
    Client c = signedUpClient();
    EventLog events(c.auth());
    ASSERT_TRUE(waitUntil([&] { return events.lines.size() == 1; }));
    // 30 seconds either side of the margin leave room for the time the test itself takes. The tick
    // is called directly, so no timer has to be waited for.
    c.expireIn(AuthClient::kRefreshMarginSecs + 30);
    run(c.auth().autoRefreshTick());
    EXPECT_EQ(c.http->count(kRefreshCall), 0);
    c.expireIn(AuthClient::kRefreshMarginSecs - 30);
    run(c.auth().autoRefreshTick());
    EXPECT_EQ(c.http->count(kRefreshCall), 1);
    EXPECT_EQ(events.lines.last(), QStringLiteral("tokenRefreshed"));
}

TEST(AuthBackendTest, RefusedRefreshSignsOutOnlyOnceTheTokenIsOver) {
    REQUIRE_BACKEND();
    Client c = signedUpClient();
    AuthSession bad = *c.auth().currentSession();
    bad.refreshToken = QStringLiteral("no-such-refresh-token");
    // The access token is still good and only the refresh token is unknown to the backend, so
    // every refresh by this client is refused.
    Client holder = makeClient(bad.serialize());
    EventLog events(holder.auth());
    ASSERT_TRUE(waitUntil([&] { return events.lines.size() == 1; }));

    // Still usable: the refusal leaves the session in place.
    const auto kept = errorOf<AuthError>(holder.auth().refreshSession());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status(), 400);
    EXPECT_TRUE(holder.auth().currentSession());

    // Over: the automatic refresh's refusal signs out and reaches the state stream as an error.
    holder.expireIn(-10);
    // run() returns normally: unlike refreshSession(), the tick does not throw the refusal at its
    // caller but sends it to the stream.
    run(holder.auth().autoRefreshTick());
    EXPECT_FALSE(holder.auth().currentSession());
    EXPECT_FALSE(run(holder.sessions->read()));
    EXPECT_EQ(events.lines.last(), QStringLiteral("signedOut (sin sesión)"));
    // Exactly one error: the earlier refusal went to the caller of refreshSession() and not to the
    // stream.
    ASSERT_EQ(events.errors.size(), 1);
    EXPECT_FALSE(events.errors.first().contains(bad.refreshToken));

    // Signed out, a refresh has nothing to renew.
    EXPECT_TRUE(errorOf<AuthError>(holder.auth().refreshSession()));
}
