/*
 * Turns request headers into a Caller. resolve checks the API key, picks the token to verify and
 * passes it to fromToken, which first asks a process-wide cache and only on a miss verifies the
 * JWT, checks its role and stores the result. Failures are returned in Check and are not cached,
 * so a bad token is verified again when it comes back.
 */
#include "backend/gateway/caller.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <limits>
#include <optional>

#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"

namespace {

// Tokens already verified, until they expire: a client sends the same one with every request, and
// checking its signature and parsing its claims each time cost more than the rest of a small read.
class VerifiedTokens {
public:
    std::optional<Caller> find(const QByteArray& token, const QByteArray& secret, qint64 now) {
        QMutexLocker lock(&mutex_);
        const auto it = entries_.constFind(token);
        // An entry counts only for the secret it was verified with; under another secret it is a
        // miss, and the token goes through full verification.
        if (it == entries_.constEnd() || it->secret != secret) return std::nullopt;
        // With exp = 1000 a lookup at 999 hits; at 1000 the entry is dropped and Jwt::verify
        // decides.
        if (now >= it->expires) {
            entries_.erase(it);
            return std::nullopt;
        }
        return it->caller;
    }
    void keep(const Caller& caller, const QByteArray& secret) {
        const QJsonValue exp = caller.claims.value(QLatin1String("exp"));
        // A token without a numeric exp gets the largest value, so it stays until the map is
        // emptied.
        const qint64 expires = exp.isDouble() ? qint64(exp.toDouble()) : std::numeric_limits<qint64>::max();
        QMutexLocker lock(&mutex_);
        // Bounded: a flood of distinct tokens only costs their verification.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_.insert(caller.token, Entry{caller, secret, expires});
    }

private:
    // At this size the whole map is cleared instead of evicting single entries; tokens still in
    // use are verified once more and come back.
    static constexpr qsizetype kMaxEntries = 20'000;
    struct Entry {
        Caller caller;
        QByteArray secret;
        qint64 expires = 0;
    };
    // Guards entries_, since lanes and pool workers look up tokens at the same time.
    QMutex mutex_;
    QHash<QByteArray, Entry> entries_;
};

VerifiedTokens& verifiedTokens() {
    static VerifiedTokens tokens;
    return tokens;
}

}  // namespace

Caller::Check Caller::fromToken(const QByteArray& token, const GatewaySettings& settings) {
    Check c;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A hit skips the role check below too, which holds because keep() is reached only after that
    // check has passed.
    if (auto known = verifiedTokens().find(token, settings.jwtSecret, now)) {
        c.caller = std::move(*known);
        return c;
    }
    const Jwt::Check v = Jwt::verify(token, settings.jwtSecret, now);
    switch (v.status) {
        case Jwt::Status::Valid:
            break;
        case Jwt::Status::Expired:
            c.failure = Failure::Expired;
            break;
        case Jwt::Status::BadSignature:
            c.failure = Failure::BadSignature;
            break;
        case Jwt::Status::Malformed:
            c.failure = Failure::MalformedJwt;
            break;
    }
    c.reason = v.reason;
    if (!c.ok()) return c;
    QString role = v.claims.value("role").toString();
    // A valid token without a role claim acts as anon, the least of the three roles accepted
    // below.
    if (role.isEmpty()) role = QStringLiteral("anon");
    if (role != QLatin1String("anon") && role != QLatin1String("authenticated") &&
        role != QLatin1String("service_role")) {
        c.failure = Failure::BadRole;
        c.reason = QStringLiteral("JWT role is not one of anon, authenticated, service_role");
        return c;
    }
    c.caller.role = role.toUtf8();
    c.caller.claims = v.claims;
    c.caller.claimsJson = v.payload;
    c.caller.userId = v.claims.value("sub").toString();
    c.caller.token = token;
    // Last, because the cache copies the Caller: a field filled in later would be missing on the
    // next hit.
    verifiedTokens().keep(c.caller, settings.jwtSecret);
    return c;
}

Caller::Check Caller::resolve(const GatewayRequest& request, const GatewaySettings& settings,
                              bool requireApiKey) {
    const QByteArray apikey = request.header("apikey");
    if (requireApiKey) {
        Check c;
        if (apikey.isEmpty()) {
            c.failure = Failure::NoApiKey;
            return c;
        }
        if (apikey != settings.anonKey && apikey != settings.serviceKey) {
            c.failure = Failure::BadApiKey;
            return c;
        }
    }
    QByteArray token;
    const QByteArray auth = request.header("authorization");
    // "bearer " is 7 characters, so the size test makes first(7) valid and leaves at least one
    // character of token.
    if (auth.size() > 7 && QByteArrayView(auth).first(7).compare("bearer ", Qt::CaseInsensitive) == 0)
        token = auth.mid(7).trimmed();
    // No bearer token, or another scheme: the API key is itself verified as the JWT.
    if (token.isEmpty()) token = apikey;
    if (token.isEmpty()) {
        Check c;
        c.failure = Failure::NoApiKey;
        return c;
    }
    return fromToken(token, settings);
}

Caller Caller::service(const GatewaySettings& settings) {
    // Drops the Check, so the configured service key must be a JWT that verifies with jwtSecret;
    // otherwise the returned Caller has an empty role.
    return fromToken(settings.serviceKey, settings).caller;
}
