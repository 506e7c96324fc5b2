/*
 * Serves the account requests under /auth/v1: sign-up, token grants, password recovery,
 * verification, the user record and logout. handle() checks the API key and picks a method by
 * path; that method reads the request and works in one RequestTransaction, whose changes count
 * only where commit() is reached. New sign-ins end in issueSession(), which stores a session with
 * its first refresh token and signs an access token; a refresh keeps the session and only replaces
 * the token. Session, one-time and flow tables are looked up by SHA-256 hashes of the secrets
 * handed out. Attempt limits live in memory, shared by all requests to one handler.
 */
#include "backend/gateway/auth_handler.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <chrono>
#include <mutex>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/request_transaction.h"

namespace {

// The user as the auth service returns it.
const char* userJsonSql = R"SQL(
SELECT json_build_object(
  'id', u.id, 'aud', 'authenticated', 'role', 'authenticated',
  'email', coalesce(u.email, ''), 'phone', '',
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
  'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at,
  'last_sign_in_at', u.last_sign_in_at,
  'app_metadata', u.raw_app_meta_data, 'user_metadata', u.raw_user_meta_data,
  'identities', CASE WHEN u.email IS NULL THEN '[]'::json ELSE json_build_array(json_build_object(
      'identity_id', u.id, 'id', u.id, 'user_id', u.id,
      'identity_data', json_build_object('sub', u.id, 'email', u.email, 'email_verified', u.email_confirmed_at IS NOT NULL,
                                         'phone_verified', false),
      'provider', 'email', 'created_at', u.created_at, 'last_sign_in_at', u.last_sign_in_at,
      'updated_at', u.updated_at, 'email', u.email)) END,
  'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', u.is_anonymous)::text,
  coalesce(u.email, ''), u.raw_app_meta_data::text, u.raw_user_meta_data::text, u.is_anonymous
FROM auth.users u WHERE u.id = $1
)SQL";

// Returns n bytes from OpenSSL's generator. It throws when that fails, so a token is never built
// from the zero bytes the buffer starts with.
QByteArray randomBytes(int n) {
    QByteArray out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
        throw std::runtime_error("no randomness");
    return out;
}

// Gives 64 lower-case hex digits, the form in which token hashes are stored and looked up.
QByteArray sha256Hex(const QByteArray& v) {
    return QCryptographicHash::hash(v, QCryptographicHash::Sha256).toHex();
}

// 24 random bytes become 32 base64url characters without padding, the length childToken() also
// cuts its result to.
QByteArray newRefreshToken() {
    return Jwt::base64Url(randomBytes(24));
}

// The child of a refresh token is a function of the parent's value, so that only hashes need storing and
// a parent presented again inside the reuse interval can be answered with the same child.
QByteArray childToken(const QByteArray& secret, const QByteArray& parent) {
    // The HMAC has 32 bytes, 43 base64url characters, of which 32 are kept. The result depends on
    // the secret: after a change of secret the same parent gives another child, which no longer
    // matches the stored row.
    return Jwt::base64Url(Jwt::hmacSha256(Jwt::derivedKey(secret, "refresh-token"), parent)).left(32);
}

// Reads the body as a JSON object. Broken JSON and valid JSON of another kind, such as an array,
// set ok to false, and callers must test it before using the result.
QJsonObject bodyObject(const GatewayRequest& r, bool* ok) {
    const QByteArray body = r.body.trimmed();
    *ok = true;
    // No body counts as an empty object, which is why a bare POST to /signup makes an anonymous
    // account.
    if (body.isEmpty()) return {};
    QJsonParseError err;
    const QJsonDocument d = QJsonDocument::fromJson(body, &err);
    if (!d.isObject()) *ok = false;
    return d.object();
}

QString normalEmail(const QString& e) {
    return e.trimmed().toLower();
}

bool validEmail(const QString& e) {
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    return e.size() <= 255 && re.match(e).hasMatch();
}

// Counted in QString units, while the upper limit counts UTF-8 bytes: forty times "ñ" is 40 units
// but 80 bytes, and so too long.
constexpr int minPasswordLength = 6;
// The hash reads only the first 72 bytes; a longer password would be cut without a word.
constexpr int maxPasswordBytes = 72;
// Wrong recovery codes for one address before its code stops working.
constexpr int maxRecoveryFailures = 5;

// A NUL cannot be stored or compared by the database; such input is refused, not failed on.
bool hasNul(const QString& s) {
    return s.contains(QChar(0));
}

// Token buckets keyed by text (a client address or an e-mail): each key holds up to `burst` tries
// and earns one back every `refill`.
class AttemptLimiter {
public:
    AttemptLimiter(int burst, std::chrono::milliseconds refill) : burst_(burst), refill_(refill) {}

    // Takes one try; false when none is left.
    bool take(const QString& key) { return use(key, true); }
    // Whether a try is left, without using it.
    bool available(const QString& key) { return use(key, false); }

private:
    using Clock = std::chrono::steady_clock;
    // A key's tries as of the time in at. The count is fractional so that time too short for a
    // whole try is not lost between calls.
    struct Bucket {
        double tries;
        Clock::time_point at;
    };

    // There is no timer: a bucket is topped up when its key is next asked for. With a refill of 3
    // seconds, an empty bucket has 1.5 tries after 4.5 seconds; taking one leaves 0.5, so the next
    // is ready 1.5 seconds later.
    bool use(const QString& key, bool consume) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        // Pruning walks every key, so it runs at most every few seconds however many keys come.
        if (buckets_.size() > 50000 && now - prunedAt_ > std::chrono::seconds(10)) {
            prune(now);
            prunedAt_ = now;
        }
        auto it = buckets_.find(key);
        // An unknown key starts with a full bucket, so forgetting a key amounts to filling it.
        if (it == buckets_.end()) it = buckets_.insert(key, Bucket{double(burst_), now});
        Bucket& b = it.value();
        // Both durations are in clock ticks, so their quotient is the number of tries earned; the
        // cap keeps a long pause from saving up more than burst_.
        b.tries = std::min<double>(
            burst_, b.tries + double((now - b.at).count()) / double(Clock::duration(refill_).count()));
        // Moved on for refusals and mere queries too, otherwise the same stretch of time would be
        // credited twice.
        b.at = now;
        if (b.tries < 1) return false;
        if (consume) b.tries -= 1;
        return true;
    }

    // Keys that have earned all their tries back carry no state worth keeping.
    void prune(Clock::time_point now) {
        // The time an empty bucket needs to fill up: 100 tries at 3 seconds each make 300 seconds.
        const auto full = Clock::duration(refill_) * burst_;
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = now - it->at >= full ? buckets_.erase(it) : std::next(it);
    }

    const int burst_;
    const std::chrono::milliseconds refill_;
    // Guards buckets_ and prunedAt_, as requests may come in on several threads.
    std::mutex mutex_;
    QHash<QString, Bucket> buckets_;
    Clock::time_point prunedAt_;
};

}  // namespace

// The first number is the burst, the second the time to earn one try back. Over a longer time that
// allows a client 20 sign-ins, 10 anonymous sign-ups and 10 verifications a minute, and an address
// 2 failed sign-ins a minute. The counts are held in memory and start afresh with the handler.
struct AuthHandler::Limits {
    AttemptLimiter signInPerClient{100, std::chrono::seconds(3)};
    // Charged only when a sign-in fails; before the password check it is merely consulted.
    AttemptLimiter signInFailuresPerEmail{10, std::chrono::seconds(30)};
    AttemptLimiter anonymousSignUpPerClient{30, std::chrono::seconds(6)};
    AttemptLimiter verifyPerClient{10, std::chrono::seconds(6)};
};

AuthHandler::AuthHandler(const GatewaySettings& settings)
    : settings_(settings), limits_(std::make_unique<Limits>()) {}

// Defaulted here and not in the class, because deleting limits_ needs the complete Limits type.
AuthHandler::~AuthHandler() = default;

// The wait in Retry-After is a fixed hint, not worked out from the bucket that ran empty.
GatewayReply AuthHandler::rateLimited(const GatewayRequest& r) const {
    GatewayReply reply = error(r, 429, "over_request_rate_limit", "Request rate limit reached");
    reply.setHeader("Retry-After", "10");
    return reply;
}

// Counts a wrong code against the address and removes its recovery token at the fifth. The caller
// has to commit, or the count is lost. An address without an account matches no row in either
// statement.
void AuthHandler::recoveryCodeFailed(RequestTransaction& tx, const QString& email) {
    SqlParams p;
    p.add(email);
    p.add(QByteArray::number(maxRecoveryFailures));
    // This runs before the update because it adds the current failure itself: a stored 4 gives 4 +
    // 1 >= 5 and the token goes, a stored 3 stays and becomes 4 below. In the other order the
    // token would go at the fourth failure.
    tx.exec(
        "DELETE FROM auth.one_time_tokens WHERE kind = 'recovery' AND failed_attempts + 1 >= $2::int"
        " AND user_id = (SELECT id FROM auth.users WHERE email = $1)",
        p);
    SqlParams u;
    u.add(email);
    tx.exec(
        "UPDATE auth.one_time_tokens SET failed_attempts = failed_attempts + 1"
        " WHERE kind = 'recovery' AND user_id = (SELECT id FROM auth.users WHERE email = $1)",
        u);
}

// Builds an error in one of two shapes. Clients that send a dated API version get the text code in
// "code"; for the others "code" is the HTTP status and the text code is in "error_code".
GatewayReply AuthHandler::error(const GatewayRequest& r, int status, const QString& code,
                                const QString& message, const QJsonObject& extra) const {
    // The extra fields go in first, so the standard keys win if a name appears in both.
    QJsonObject o = extra;
    const QByteArray version = r.header("x-supabase-api-version");
    // Dates written as year-month-day sort the same as text and as dates, so comparing bytes is
    // enough.
    const bool dated = !version.isEmpty() && version >= "2024-01-01";
    if (dated) {
        o.insert("code", code);
        o.insert("message", message);
    } else {
        o.insert("code", status);
        o.insert("error_code", code);
        o.insert("msg", message);
    }
    GatewayReply reply = GatewayReply::json(status, o);
    reply.setHeader("x-sb-error-code", code.toUtf8());
    if (dated) reply.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return reply;
}

// A loopback target comes back exactly as given, with its port and path. An empty or relative
// address, or one with another scheme, gives the base address.
QString AuthHandler::redirectTarget(const QString& requested) const {
    // Mail links carry session tokens to their target, so only the gateway itself and loopback
    // addresses may be named; anything else falls back to the gateway's address.
    const QUrl u(requested);
    if (u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https"))) {
        const QString host = u.host().toLower();
        if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
            host == QLatin1String("::1"))
            return requested;
    }
    return settings_.baseUrl();
}

// Signs an access token from the user's row as this transaction sees it, so changes of e-mail or
// metadata show up at the next refresh. If userJson is given it receives the same row as JSON,
// which spares the caller a second query.
QByteArray AuthHandler::accessToken(RequestTransaction& tx, const QString& userId, const QString& sessionId,
                                    const QByteArray& amrJson, QByteArray* userJson) {
    SqlParams p;
    p.add(userId);
    const PgResult u = tx.exec(userJsonSql, p);
    // A missing user leaves by exception; handle() does not catch ReplyException, so it travels on
    // to its caller.
    if (u.rows() != 1)
        throw ReplyException{GatewayReply::json(400, QJsonObject{{"message", "User not found"}})};
    if (userJson) *userJson = u.value(0, 0);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{{"aud", "authenticated"},
                             {"exp", double(now + settings_.jwtExpirySeconds)},
                             {"iat", double(now)},
                             {"iss", settings_.baseUrl() + "/auth/v1"},
                             {"sub", userId},
                             {"email", u.text(0, 1)},
                             {"phone", ""},
                             {"app_metadata", QJsonDocument::fromJson(u.value(0, 2)).object()},
                             {"user_metadata", QJsonDocument::fromJson(u.value(0, 3)).object()},
                             {"role", "authenticated"},
                             {"aal", "aal1"},
                             {"amr", QJsonDocument::fromJson(amrJson).array()},
                             {"session_id", sessionId},
                             {"is_anonymous", u.boolean(0, 4)}};
    return Jwt::sign(claims, settings_.jwtSecret);
}

// Opens a session for a user whose identity the caller has already established, and returns the
// complete token answer. It works in the caller's transaction: until that is committed, the
// returned tokens refer to rows that do not exist for anyone else.
QJsonObject AuthHandler::issueSession(RequestTransaction& tx, const QString& userId,
                                      const QString& amrMethod) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Holds how and when the user signed in, such as "password" and a time. It is kept with the
    // session, so access tokens made by later refreshes still name the original sign-in.
    const QByteArray amr =
        QJsonDocument(QJsonArray{QJsonObject{{"method", amrMethod}, {"timestamp", double(now)}}})
            .toJson(QJsonDocument::Compact);
    SqlParams s;
    s.add(userId);
    s.add(amr);
    const QString sessionId =
        tx.exec("INSERT INTO auth.sessions(user_id, amr) VALUES ($1, $2::jsonb) RETURNING id", s).text(0, 0);
    const QByteArray refresh = newRefreshToken();
    SqlParams t;
    // The table gets the hash; the token itself appears only in the answer and cannot be read back
    // later.
    t.add(sha256Hex(refresh));
    t.add(sessionId);
    t.add(userId);
    tx.exec("INSERT INTO auth.refresh_tokens(token_hash, session_id, user_id) VALUES ($1, $2, $3)", t);
    SqlParams u;
    u.add(userId);
    // Done before accessToken() reads the user, so that the user object in the answer already
    // shows this sign-in.
    tx.exec("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1", u);
    QByteArray userJson;
    const QByteArray access = accessToken(tx, userId, sessionId, amr, &userJson);
    return QJsonObject{{"access_token", QString::fromUtf8(access)},
                       {"token_type", "bearer"},
                       {"expires_in", settings_.jwtExpirySeconds},
                       {"expires_at", double(now + settings_.jwtExpirySeconds)},
                       {"refresh_token", QString::fromUtf8(refresh)},
                       {"user", QJsonDocument::fromJson(userJson).object()}};
}

// Entry point for all auth requests. Health comes first because it needs no API key; after the key
// check come the routes, and an unknown path or an unfitting method gives a 404.
GatewayReply AuthHandler::handle(const GatewayRequest& r, PgConnection& conn) {
    // The prefix is cut off by length without being compared, so the caller must pass only paths
    // that begin with it.
    QByteArray path = r.rawPath.mid(int(qstrlen("/auth/v1")));
    // One closing slash is ignored, so "/user/" reaches the same route as "/user".
    if (path.endsWith('/')) path.chop(1);
    if (path == "/health" && (r.method == "GET" || r.method == "HEAD"))
        return GatewayReply::json(
            200, QJsonObject{{"name", "velkaro-auth"}, {"description", "local auth service"}});

    const QByteArray apikey = r.header("apikey");
    if (apikey.isEmpty())
        return GatewayReply::json(
            401, QJsonObject{{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}});
    // Either key opens the routes, and the methods below do not ask which one it was; rights over
    // an account come from passwords, codes and bearer tokens.
    if (apikey != settings_.anonKey && apikey != settings_.serviceKey)
        return GatewayReply::json(401, QJsonObject{{"message", "Invalid API key"}});

    try {
        if (path == "/settings" && r.method == "GET")
            return GatewayReply::json(
                200, QJsonObject{{"external",
                                  QJsonObject{{"email", true}, {"anonymous_users", true}, {"phone", false}}},
                                 {"disable_signup", false},
                                 {"mailer_autoconfirm", true},
                                 {"phone_autoconfirm", false}});
        // The key set is empty because tokens are signed with the shared secret, which has no
        // public half to publish.
        if (path == "/.well-known/jwks.json" && r.method == "GET")
            return GatewayReply::json(200, QJsonObject{{"keys", QJsonArray()}});
        if (path == "/signup" && r.method == "POST") return signUp(r, conn);
        if (path == "/token" && r.method == "POST") return token(r, conn);
        if (path == "/recover" && r.method == "POST") return recover(r, conn);
        if (path == "/verify" && (r.method == "POST" || r.method == "GET")) return verify(r, conn);
        if (path == "/user" && (r.method == "GET" || r.method == "PUT")) return user(r, conn);
        if (path == "/logout" && r.method == "POST") return logout(r, conn);
        return error(r, 404, "not_found", "Not found");
    } catch (const PgError& e) {
        // A lost connection is not turned into an answer here but left to the caller, unlike
        // errors in a single statement.
        if (e.isConnectionFailure()) throw;
        qWarning().noquote() << "auth: database error" << e.sqlstate() << e.message();
        return error(r, 500, "unexpected_failure", "Database error saving user");
    }
}

// Creates an anonymous account when e-mail, password and phone are all missing, otherwise one with
// e-mail and password. Both are signed in at once, and account and session are committed together,
// so a failure in between leaves neither.
GatewayReply AuthHandler::signUp(const GatewayRequest& r, PgConnection& conn) {
    bool ok = false;
    const QJsonObject body = bodyObject(r, &ok);
    if (!ok) return error(r, 400, "bad_json", "Could not parse request body as JSON");
    const QString email = normalEmail(body.value("email").toString());
    const QString password = body.value("password").toString();
    const QJsonObject data = body.value("data").toObject();
    const QByteArray dataJson = QJsonDocument(data).toJson(QJsonDocument::Compact);
    if (hasNul(email) || hasNul(password) || dataJson.contains("\\u0000"))
        return error(r, 400, "validation_failed", "Unable to validate request: invalid characters");

    if (email.isEmpty() && password.isEmpty() && body.value("phone").toString().isEmpty()) {
        // Taken before the transaction opens, so a refused client costs no database work. Sign-ups
        // with an e-mail do not draw on this limit.
        if (!limits_->anonymousSignUpPerClient.take(QString::fromUtf8(r.peer))) return rateLimited(r);
        RequestTransaction tx(conn);
        SqlParams p;
        p.add(dataJson);
        const QString id =
            tx.exec(
                  "INSERT INTO auth.users(raw_user_meta_data, raw_app_meta_data, is_anonymous)"
                  " VALUES ($1::jsonb, '{\"provider\":\"anonymous\",\"providers\":[\"anonymous\"]}', true)"
                  " RETURNING id",
                  p)
                .text(0, 0);
        const QJsonObject session = issueSession(tx, id, QStringLiteral("anonymous"));
        tx.commit();
        return GatewayReply::json(200, session);
    }
    // Reached with a password or a phone number but no e-mail.
    if (email.isEmpty())
        return error(r, 422, "validation_failed", "Signups with a phone number are not enabled");
    if (!validEmail(email))
        return error(r, 400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.isEmpty()) return error(r, 422, "validation_failed", "Signup requires a valid password");
    if (password.size() < minPasswordLength)
        return error(r, 422, "weak_password",
                     QStringLiteral("Password should be at least %1 characters.").arg(minPasswordLength),
                     QJsonObject{{"weak_password", QJsonObject{{"reasons", QJsonArray{"length"}}}}});
    if (password.toUtf8().size() > maxPasswordBytes)
        return error(r, 422, "validation_failed", "Password cannot be longer than 72 characters");

    RequestTransaction tx(conn);
    SqlParams p;
    p.add(email);
    p.add(password);
    p.add(dataJson);
    PgResult inserted;
    try {
        // A taken address yields no row instead of an error, and the database decides it, so two
        // sign-ups for one address at the same moment cannot both succeed. The password is stored
        // as a bcrypt hash of cost 10, and the address counts as confirmed from the start.
        inserted = tx.exec(
            "INSERT INTO auth.users(email, encrypted_password, raw_user_meta_data, raw_app_meta_data, "
            "email_confirmed_at)"
            " VALUES ($1, public.crypt($2, public.gen_salt('bf', 10)), $3::jsonb,"
            " '{\"provider\":\"email\",\"providers\":[\"email\"]}', now())"
            " ON CONFLICT (email) DO NOTHING RETURNING id",
            p);
    } catch (const PgError& e) {
        // Passed on so that handle() can tell a lost connection from a refused row.
        if (e.isConnectionFailure()) throw;
        // Most often the profile made from the sign-up data was refused (a user name already taken).
        qWarning().noquote() << "auth: sign-up refused by the database" << e.sqlstate() << e.message();
        return error(r, 500, "unexpected_failure", "Database error saving new user");
    }
    if (inserted.rows() == 0) return error(r, 422, "user_already_exists", "User already registered");
    const QJsonObject session = issueSession(tx, inserted.text(0, 0), QStringLiteral("password"));
    tx.commit();
    return GatewayReply::json(200, session);
}

// The kind of grant is read from the query string, while the credentials come from the JSON body.
GatewayReply AuthHandler::token(const GatewayRequest& r, PgConnection& conn) {
    bool ok = false;
    const QJsonObject body = bodyObject(r, &ok);
    if (!ok) return error(r, 400, "bad_json", "Could not parse request body as JSON");
    const QString grant = r.queryValue(QStringLiteral("grant_type"));
    if (grant == QLatin1String("password")) return passwordGrant(r, body, conn);
    if (grant == QLatin1String("refresh_token")) return refreshGrant(r, body, conn);
    if (grant == QLatin1String("pkce")) return pkceGrant(r, body, conn);
    return error(r, 400, "unsupported_grant_type", "unsupported_grant_type");
}

// Signs in with e-mail and password. The checks go from cheap to costly: form, then attempt
// limits, then the hash in the database.
GatewayReply AuthHandler::passwordGrant(const GatewayRequest& r, const QJsonObject& body,
                                        PgConnection& conn) {
    const QString email = normalEmail(body.value("email").toString());
    const QString password = body.value("password").toString();
    if (email.isEmpty() || password.isEmpty())
        return error(r, 400, "validation_failed", "missing email or phone");
    if (hasNul(email) || hasNul(password))
        return error(r, 400, "invalid_credentials", "Invalid login credentials");
    // No stored password is longer, so nothing can match; the hash is not even run.
    if (password.toUtf8().size() > maxPasswordBytes)
        return error(r, 400, "invalid_credentials", "Invalid login credentials");
    // The client pays for the attempt here, whereas the address is only asked whether it has tries
    // left. After ten quick failures the address is refused until 30 seconds have earned one back,
    // even with the right password.
    if (!limits_->signInPerClient.take(QString::fromUtf8(r.peer)) ||
        !limits_->signInFailuresPerEmail.available(email))
        return rateLimited(r);
    RequestTransaction tx(conn);
    SqlParams p;
    p.add(email);
    p.add(password);
    // crypt() takes its salt and cost from the stored hash, so an equal result means the same
    // password. The NULL test turns accounts without a password into a plain false.
    const PgResult u = tx.exec(
        "SELECT id, encrypted_password IS NOT NULL AND encrypted_password = public.crypt($2, "
        "encrypted_password),"
        " email_confirmed_at IS NOT NULL FROM auth.users WHERE email = $1",
        p);
    if (u.rows() == 0) {
        // As slow as a real check, so that the answer time does not tell which addresses exist.
        SqlParams d;
        d.add(password);
        // The cost of 10 has to stay the same as where passwords are stored, in signUp() and
        // user(), or the two times drift apart.
        tx.exec("SELECT public.crypt($1, public.gen_salt('bf', 10))", d);
    }
    // An unknown address and a wrong password share one answer and one charge, so neither gives
    // away which it was.
    if (u.rows() == 0 || !u.boolean(0, 1)) {
        limits_->signInFailuresPerEmail.take(email);
        return error(r, 400, "invalid_credentials", "Invalid login credentials");
    }
    // Tested after the password, so that only someone who knows it learns the state of the
    // address.
    if (!u.boolean(0, 2)) return error(r, 400, "email_not_confirmed", "Email not confirmed");
    const QJsonObject session = issueSession(tx, u.text(0, 0), QStringLiteral("password"));
    tx.commit();
    return GatewayReply::json(200, session);
}

// Trades a refresh token for an access token and the next refresh token. A token is revoked at its
// first use and its child stored in its place; the session row stays, and with it the original
// sign-in method.
GatewayReply AuthHandler::refreshGrant(const GatewayRequest& r, const QJsonObject& body, PgConnection& conn) {
    const QByteArray token = body.value("refresh_token").toString().toUtf8();
    if (token.isEmpty()) return error(r, 400, "validation_failed", "Refresh Token is required");
    RequestTransaction tx(conn);
    SqlParams p;
    p.add(sha256Hex(token));
    // The lock on the token row keeps two simultaneous refreshes from both replacing it. The join
    // makes tokens of an ended session count as not found.
    const PgResult t = tx.exec(
        "SELECT t.session_id, t.user_id, t.revoked, extract(epoch FROM now() - t.revoked_at), s.amr::text"
        " FROM auth.refresh_tokens t JOIN auth.sessions s ON s.id = t.session_id"
        " WHERE t.token_hash = $1 FOR UPDATE OF t",
        p);
    if (t.rows() == 0)
        return error(r, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    const QString sessionId = t.text(0, 0);
    const QString userId = t.text(0, 1);
    const QByteArray amr = t.value(0, 4);
    // Worked out before the branch because a first use and a permitted retry both answer with it.
    const QByteArray child = childToken(settings_.jwtSecret, token);

    if (t.boolean(0, 2)) {
        // The age is computed by the database, which also wrote revoked_at, so one clock measures
        // both ends.
        const double since = t.value(0, 3).toDouble();
        SqlParams c;
        c.add(sha256Hex(child));
        c.add(sessionId);
        // The child must still be unused. Once it has been traded in, the client had received it,
        // and the parent has no honest reason to return. With a reuse interval of 10 seconds, a
        // parent repeated after 4 seconds gets the child again if it is unused; after 12 seconds,
        // or with the child used, the session ends.
        const bool childLive = tx.exec(
                                     "SELECT 1 FROM auth.refresh_tokens WHERE token_hash = $1 AND session_id "
                                     "= $2 AND NOT revoked",
                                     c)
                                   .rows() == 1;
        if (since <= settings_.refreshReuseSeconds && childLive) {
            // A retry of a refresh that already succeeded (two tabs, a lost answer): the same child again.
        } else {
            // An old token used again: the whole family is taken to be stolen and the session ends.
            SqlParams s;
            s.add(sessionId);
            tx.exec("DELETE FROM auth.sessions WHERE id = $1", s);
            // Without this commit the error answer would leave the session alive.
            tx.commit();
            return error(r, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
    } else {
        SqlParams rev;
        rev.add(sha256Hex(token));
        // Revoked rather than deleted, so that a later reuse is recognised and not taken for an
        // unknown token.
        tx.exec("UPDATE auth.refresh_tokens SET revoked = true, revoked_at = now() WHERE token_hash = $1",
                rev);
        SqlParams ins;
        ins.add(sha256Hex(child));
        ins.add(sha256Hex(token));
        ins.add(sessionId);
        ins.add(userId);
        tx.exec(
            "INSERT INTO auth.refresh_tokens(token_hash, parent_hash, session_id, user_id) VALUES ($1, $2, "
            "$3, $4)",
            ins);
        SqlParams s;
        s.add(sessionId);
        tx.exec("UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1", s);
    }
    QByteArray userJson;
    // The method and time of sign-in come from the session, while the rest of the claims are read
    // anew.
    const QByteArray access = accessToken(tx, userId, sessionId, amr, &userJson);
    tx.commit();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return GatewayReply::json(200, QJsonObject{{"access_token", QString::fromUtf8(access)},
                                               {"token_type", "bearer"},
                                               {"expires_in", settings_.jwtExpirySeconds},
                                               {"expires_at", double(now + settings_.jwtExpirySeconds)},
                                               {"refresh_token", QString::fromUtf8(child)},
                                               {"user", QJsonDocument::fromJson(userJson).object()}});
}

// Last step of a recovery by link with PKCE: the client trades the code from the redirect,
// together with the verifier it kept, for a session.
GatewayReply AuthHandler::pkceGrant(const GatewayRequest& r, const QJsonObject& body, PgConnection& conn) {
    const QByteArray code = body.value("auth_code").toString().toUtf8();
    const QByteArray verifier = body.value("code_verifier").toString().toUtf8();
    if (code.isEmpty() || verifier.isEmpty())
        return error(r, 400, "validation_failed",
                     "invalid request: both auth code and code verifier should be non-empty");
    RequestTransaction tx(conn);
    SqlParams p;
    p.add(sha256Hex(code));
    // Deleting and reading in one statement lets only one of two requests with the same code get
    // the row.
    const PgResult f = tx.exec(
        "DELETE FROM auth.flow_state WHERE auth_code_hash = $1 RETURNING user_id, code_challenge, "
        "code_challenge_method,"
        " authentication_method, extract(epoch FROM now() - auth_code_issued_at)",
        p);
    if (f.rows() == 0 || f.isNull(0, 0))
        return error(r, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    // The row is gone either way: a code is good for one try.
    if (f.value(0, 4).toDouble() > 300) {
        // Codes last 300 seconds. The commit makes the deletion hold although the answer is an
        // error.
        tx.commit();
        return error(r, 422, "flow_state_expired", "invalid flow state, flow state has expired");
    }
    const QByteArray challenge = f.value(0, 1);
    const QByteArray method = f.value(0, 2).toLower();
    // For "plain" the challenge is the verifier itself, otherwise the base64url SHA-256 of it.
    // recover() stores only "plain" or "s256", so the second case means S256.
    const QByteArray expected =
        method == "plain" ? verifier
                          : Jwt::base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
    if (expected != challenge) {
        // A wrong verifier uses up the code as well; the client has to begin again with a new
        // mail.
        tx.commit();
        return error(r, 403, "bad_code_verifier",
                     "code challenge does not match previously saved code verifier");
    }
    // The sign-in method is taken from the flow row, which recover() fills with "recovery".
    const QJsonObject session = issueSession(tx, f.text(0, 0), f.text(0, 3));
    tx.commit();
    return GatewayReply::json(200, session);
}

// Puts a mail into the outbox table and writes it as a JSON file to the outbox directory; nothing
// is sent from here. If the file cannot be opened it is skipped, and the table row remains the
// record.
void AuthHandler::sendMail(RequestTransaction& tx, const QString& userId, const QString& to,
                           const QString& kind, const QString& subject, const QString& body) {
    SqlParams p;
    p.add(userId);
    p.add(to);
    p.add(kind);
    p.add(subject);
    p.add(body);
    const QString id = tx.exec(
                             "INSERT INTO auth.mail_outbox(user_id, recipient, kind, subject, body) VALUES "
                             "($1, $2, $3, $4, $5) RETURNING id",
                             p)
                           .text(0, 0);
    QDir().mkpath(settings_.outboxDir());
    // Padding the id keeps the files in order when sorted by name: id 42 gives
    // "00000042-recovery.json".
    QFile f(QDir(settings_.outboxDir())
                .filePath(QStringLiteral("%1-%2.json").arg(id.rightJustified(8, '0'), kind)));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(QJsonObject{{"to", to}, {"kind", kind}, {"subject", subject}, {"body", body}})
                    .toJson());
    }
}

// Starts a password recovery: it stores a one-time token and mails it both as a six-digit code and
// as a link. An address without an account skips all of that and still gets the final answer.
GatewayReply AuthHandler::recover(const GatewayRequest& r, PgConnection& conn) {
    bool ok = false;
    const QJsonObject body = bodyObject(r, &ok);
    if (!ok) return error(r, 400, "bad_json", "Could not parse request body as JSON");
    const QString email = normalEmail(body.value("email").toString());
    if (hasNul(email) || !validEmail(email))
        return error(r, 400, "validation_failed", "Unable to validate email address: invalid format");
    RequestTransaction tx(conn);
    SqlParams p;
    p.add(email);
    const PgResult u = tx.exec("SELECT id FROM auth.users WHERE email = $1", p);
    if (u.rows() == 1) {
        const QString userId = u.text(0, 0);
        // Drawn from the system's random source, 0 to 999999, and padded with zeros: 4821 is
        // mailed as "004821".
        const QString code =
            QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QChar('0'));
        // The link carries a hash of address and code, so one stored row serves both ways:
        // verify() computes the same value from a typed code. With the address in it, a code works
        // only together with its own address.
        const QByteArray linkToken = sha256Hex(email.toUtf8() + code.toUtf8());
        SqlParams d;
        d.add(userId);
        // A user has one recovery token at a time; asking again makes the earlier mail useless,
        // and the count of wrong codes goes with the deleted row.
        tx.exec("DELETE FROM auth.one_time_tokens WHERE user_id = $1 AND kind = 'recovery'", d);
        SqlParams t;
        t.add(userId);
        // Hashed once more, so the stored value cannot itself be used as the token in a link.
        t.add(sha256Hex(linkToken));
        tx.exec("INSERT INTO auth.one_time_tokens(user_id, kind, token_hash) VALUES ($1, 'recovery', $2)", t);
        tx.exec("UPDATE auth.users SET recovery_sent_at = now() WHERE id = $1", d);
        const QString challenge = body.value("code_challenge").toString();
        // With a challenge the link will later hand out a code for pkceGrant() instead of the
        // session tokens themselves.
        if (!challenge.isEmpty()) {
            SqlParams f;
            f.add(userId);
            f.add(challenge);
            f.add(body.value("code_challenge_method").toString().toLower() == QLatin1String("plain")
                      ? "plain"
                      : "s256");
            // Dropping the older flow ties the next link to the client that asked last.
            tx.exec("DELETE FROM auth.flow_state WHERE user_id = $1 AND authentication_method = 'recovery'",
                    d);
            tx.exec(
                "INSERT INTO auth.flow_state(user_id, code_challenge, code_challenge_method, "
                "authentication_method)"
                " VALUES ($1, $2, $3, 'recovery')",
                f);
        }
        QUrl link(settings_.baseUrl() + "/auth/v1/verify");
        QUrlQuery q;
        q.addQueryItem("token", QString::fromUtf8(linkToken));
        q.addQueryItem("type", "recovery");
        // Filtered before it goes into the mail; verify() filters it again when the link comes
        // back.
        q.addQueryItem("redirect_to", redirectTarget(r.queryValue(QStringLiteral("redirect_to"))));
        link.setQuery(q);
        sendMail(tx, userId, email, QStringLiteral("recovery"), QStringLiteral("Restablece tu contraseña"),
                 QStringLiteral("Código: %1\nEnlace: %2\n").arg(code, link.toString(QUrl::FullyEncoded)));
    }
    tx.commit();
    // The same answer whether or not the address exists.
    return GatewayReply::json(200, QJsonObject());
}

// Redeems a recovery token. A GET comes from the mailed link and answers with a redirect; a POST
// carries a typed code or a token hash and answers with the session as JSON.
GatewayReply AuthHandler::verify(const GatewayRequest& r, PgConnection& conn) {
    QString type, email, code, linkToken, redirect;
    const bool viaLink = r.method == "GET";
    if (viaLink) {
        type = r.queryValue(QStringLiteral("type"));
        linkToken = r.queryValue(QStringLiteral("token"));
        redirect = redirectTarget(r.queryValue(QStringLiteral("redirect_to")));
    } else {
        bool ok = false;
        const QJsonObject body = bodyObject(r, &ok);
        if (!ok) return error(r, 400, "bad_json", "Could not parse request body as JSON");
        type = body.value("type").toString();
        email = normalEmail(body.value("email").toString());
        code = body.value("token").toString().trimmed();
        linkToken = body.value("token_hash").toString();
        // Must build the token exactly as recover() does, from the normalised address followed by
        // the code. A token_hash in the body takes precedence over the code.
        if (linkToken.isEmpty() && !code.isEmpty())
            linkToken = QString::fromUtf8(sha256Hex(email.toUtf8() + code.toUtf8()));
    }
    if (type != QLatin1String("recovery"))
        return error(r, 400, "validation_failed", "Verify requires a verification type");
    if (linkToken.isEmpty())
        return error(r, 400, "validation_failed", "Verify requires a token or a token hash");
    if (hasNul(email) || hasNul(code) || hasNul(linkToken))
        return error(r, 403, "otp_expired", "Token has expired or is invalid");
    // Every attempt that gets this far costs a try, whether by link or code and whether right or
    // wrong.
    if (!limits_->verifyPerClient.take(QString::fromUtf8(r.peer))) return rateLimited(r);

    RequestTransaction tx(conn);
    SqlParams p;
    p.add(sha256Hex(linkToken.toUtf8()));
    // The token is used up by being read, even when it turns out to be more than an hour old.
    const PgResult t = tx.exec(
        "DELETE FROM auth.one_time_tokens WHERE token_hash = $1 AND kind = 'recovery' RETURNING user_id,"
        " created_at > now() - interval '1 hour'",
        p);
    if (t.rows() == 0 || !t.boolean(0, 1)) {
        // Only a typed code that matched no row is counted. An expired one has just lost its row,
        // and a link names no address to count against.
        if (t.rows() == 0 && !code.isEmpty()) recoveryCodeFailed(tx, email);
        // Keeps the deletion of an expired token or the count of a wrong code, although the answer
        // is an error.
        tx.commit();
        return error(r, 403, "otp_expired", "Token has expired or is invalid");
    }
    const QString userId = t.text(0, 0);
    SqlParams u;
    u.add(userId);
    // Having the token shows that the mail arrived, so the address counts as confirmed; coalesce
    // keeps an earlier date.
    tx.exec("UPDATE auth.users SET email_confirmed_at = coalesce(email_confirmed_at, now()) WHERE id = $1",
            u);

    if (viaLink) {
        const PgResult flow = tx.exec(
            "SELECT id FROM auth.flow_state WHERE user_id = $1 AND authentication_method = 'recovery'"
            " ORDER BY created_at DESC LIMIT 1",
            u);
        QUrl target(redirect);
        // Status 303 makes the browser fetch the target with a GET.
        GatewayReply reply = GatewayReply::empty(303);
        if (flow.rows() == 1) {
            // The code goes out in the redirect and only its hash is stored. pkceGrant() counts
            // its 300 seconds from the time set below.
            const QByteArray authCode = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
            SqlParams f;
            f.add(sha256Hex(authCode));
            f.add(flow.text(0, 0));
            tx.exec(
                "UPDATE auth.flow_state SET auth_code_hash = $1, auth_code_issued_at = now() WHERE id = $2",
                f);
            // Starts from the target's own query, so parameters it already has are kept.
            QUrlQuery q(target);
            q.addQueryItem("code", QString::fromUtf8(authCode));
            target.setQuery(q);
        } else {
            // Without a flow the tokens go directly into the fragment, which browsers keep to
            // themselves and do not send to the target's server.
            const QJsonObject s = issueSession(tx, userId, QStringLiteral("recovery"));
            QUrlQuery frag;
            frag.addQueryItem("access_token", s.value("access_token").toString());
            frag.addQueryItem("refresh_token", s.value("refresh_token").toString());
            frag.addQueryItem("expires_in", QString::number(s.value("expires_in").toInt()));
            // The value is a double in the JSON; printed as such, 1700000000 would become
            // "1.7e+09", so it is turned into an integer first.
            frag.addQueryItem("expires_at", QString::number(qint64(s.value("expires_at").toDouble())));
            frag.addQueryItem("token_type", "bearer");
            frag.addQueryItem("type", "recovery");
            target.setFragment(frag.toString(QUrl::FullyEncoded), QUrl::StrictMode);
        }
        // Committed before the redirect is handed back, so the code or tokens in it are valid when
        // the browser arrives.
        tx.commit();
        reply.setHeader("Location", target.toString(QUrl::FullyEncoded).toUtf8());
        return reply;
    }
    const QJsonObject session = issueSession(tx, userId, QStringLiteral("recovery"));
    tx.commit();
    return GatewayReply::json(200, session);
}

// Returns the caller's own user record and, for a PUT, first changes metadata, e-mail and password
// in that order. There is one commit at the end, so an error in a later field leaves the earlier
// ones unchanged too.
GatewayReply AuthHandler::user(const GatewayRequest& r, PgConnection& conn) {
    const QByteArray auth = r.header("authorization");
    // The scheme name is matched in any letter case; 7 is the length of "bearer " with its space.
    const QByteArray token = auth.left(7).toLower() == "bearer " ? auth.mid(7).trimmed() : QByteArray();
    if (token.isEmpty())
        return error(r, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    const Caller::Check check = Caller::fromToken(token, settings_);
    // Expiry has its own message, so a client can tell that a refresh may help.
    if (check.failure == Caller::Failure::Expired)
        return error(
            r, 403, "bad_jwt",
            "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    if (!check.ok())
        return error(r, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + check.reason);
    const QString userId = check.caller.userId;
    // Keeps a token whose subject is missing or not a UUID from reaching the queries by id.
    if (QUuid::fromString(userId).isNull())
        return error(r, 403, "bad_jwt", "invalid claim: missing sub claim");

    RequestTransaction tx(conn);
    SqlParams p;
    p.add(userId);
    // The row stays locked until the transaction ends, so two updates of one user run one after
    // the other.
    const PgResult u =
        tx.exec("SELECT encrypted_password, email FROM auth.users WHERE id = $1 FOR UPDATE", p);
    if (u.rows() == 0) return error(r, 403, "user_not_found", "User from sub claim in JWT does not exist");
    const QString sessionId = check.caller.claims.value("session_id").toString();
    // A signed token outlives a logout, so its session is looked up as well. A token without a
    // session claim skips this test.
    if (!sessionId.isEmpty()) {
        SqlParams s;
        s.add(sessionId);
        s.add(userId);
        if (tx.exec("SELECT 1 FROM auth.sessions WHERE id = $1 AND user_id = $2", s).rows() == 0)
            return error(r, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
    }

    if (r.method == "PUT") {
        bool ok = false;
        const QJsonObject body = bodyObject(r, &ok);
        if (!ok) return error(r, 400, "bad_json", "Could not parse request body as JSON");
        if (body.contains("data") && body.value("data").isObject()) {
            if (QJsonDocument(body.value("data").toObject())
                    .toJson(QJsonDocument::Compact)
                    .contains("\\u0000"))
                return error(r, 400, "validation_failed", "Unable to validate request: invalid characters");
            SqlParams d;
            d.add(userId);
            d.add(QJsonDocument(body.value("data").toObject()).toJson(QJsonDocument::Compact));
            // The operator merges at the top level: {"a":1,"b":2} with {"b":3} gives
            // {"a":1,"b":3}. A nested object is replaced as a whole.
            tx.exec(
                "UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = "
                "now() WHERE id = $1",
                d);
        }
        if (body.contains("email") && !body.value("email").toString().isEmpty()) {
            const QString email = normalEmail(body.value("email").toString());
            if (hasNul(email) || !validEmail(email))
                return error(r, 400, "validation_failed", "Unable to validate email address: invalid format");
            SqlParams e;
            e.add(userId);
            e.add(email);
            // The user's own row is left out, so sending the current address again is no conflict.
            if (tx.exec("SELECT 1 FROM auth.users WHERE email = $2 AND id <> $1", e).rows() > 0)
                return error(r, 422, "email_exists",
                             "A user with this email address has already been registered");
            // Addresses are confirmed at once here; that also turns an anonymous account into a full one.
            tx.exec(
                "UPDATE auth.users SET email = $2, email_confirmed_at = now(), is_anonymous = false,"
                " raw_app_meta_data = raw_app_meta_data || "
                "'{\"provider\":\"email\",\"providers\":[\"email\"]}',"
                " updated_at = now() WHERE id = $1",
                e);
        }
        if (body.contains("password")) {
            const QString password = body.value("password").toString();
            if (hasNul(password))
                return error(r, 400, "validation_failed", "Unable to validate request: invalid characters");
            if (password.toUtf8().size() > maxPasswordBytes)
                return error(r, 422, "validation_failed", "Password cannot be longer than 72 characters");
            if (password.size() < minPasswordLength)
                return error(
                    r, 422, "weak_password",
                    QStringLiteral("Password should be at least %1 characters.").arg(minPasswordLength),
                    QJsonObject{{"weak_password", QJsonObject{{"reasons", QJsonArray{"length"}}}}});
            SqlParams w;
            w.add(userId);
            w.add(password);
            // Hashing with the stored salt shows whether the password is the old one. An account
            // without a password matches nothing here and can set its first.
            if (tx.exec("SELECT 1 FROM auth.users WHERE id = $1 AND encrypted_password = public.crypt($2, "
                        "encrypted_password)",
                        w)
                    .rows() > 0)
                return error(r, 422, "same_password",
                             "New password should be different from the old password.");
            tx.exec(
                "UPDATE auth.users SET encrypted_password = public.crypt($2, public.gen_salt('bf', 10)), "
                "updated_at = now()"
                " WHERE id = $1",
                w);
        }
    }
    // Read again after the updates, inside the same transaction, so the answer shows the new
    // values; a plain GET comes straight here.
    const PgResult out = tx.exec(userJsonSql, p);
    tx.commit();
    return GatewayReply::json(200, out.value(0, 0));
}

// Ends sessions by deleting their rows: the caller's own, all its others, or all of them. Refresh
// tokens then fail in refreshGrant(), which joins on the session, and user() refuses access tokens
// naming a deleted one.
GatewayReply AuthHandler::logout(const GatewayRequest& r, PgConnection& conn) {
    const QByteArray auth = r.header("authorization");
    const QByteArray token = auth.left(7).toLower() == "bearer " ? auth.mid(7).trimmed() : QByteArray();
    if (token.isEmpty())
        return error(r, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    const Caller::Check check = Caller::fromToken(token, settings_);
    if (!check.ok())
        return error(r, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + check.reason);
    const QString userId = check.caller.userId;
    if (QUuid::fromString(userId).isNull())
        return error(r, 403, "bad_jwt", "invalid claim: missing sub claim");
    const QString sessionId = check.caller.claims.value("session_id").toString();
    // Without a scope every session of the user ends, not just the current one.
    const QString scope = r.hasQuery(QStringLiteral("scope")) ? r.queryValue(QStringLiteral("scope"))
                                                              : QStringLiteral("global");

    RequestTransaction tx(conn);
    SqlParams p;
    p.add(userId);
    if (scope == QLatin1String("local")) {
        p.add(sessionId);
        // The id is compared as text, so a missing or malformed claim matches no row instead of
        // failing in a conversion. The user id keeps the deletion within the caller's own
        // sessions.
        tx.exec("DELETE FROM auth.sessions WHERE user_id = $1 AND id::text = $2", p);
    } else if (scope == QLatin1String("others")) {
        p.add(sessionId);
        tx.exec("DELETE FROM auth.sessions WHERE user_id = $1 AND id::text <> $2", p);
    } else if (scope == QLatin1String("global")) {
        tx.exec("DELETE FROM auth.sessions WHERE user_id = $1", p);
    } else {
        return error(r, 400, "validation_failed", "Unsupported logout scope");
    }
    tx.commit();
    return GatewayReply::empty(204);
}
