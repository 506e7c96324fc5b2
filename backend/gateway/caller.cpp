#include "backend/gateway/caller.h"

#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"

#include <QDateTime>

Caller::Check Caller::fromToken(const QByteArray& token, const GatewaySettings& settings) {
    Check c;
    const Jwt::Check v = Jwt::verify(token, settings.jwtSecret, QDateTime::currentSecsSinceEpoch());
    switch (v.status) {
        case Jwt::Status::Valid: break;
        case Jwt::Status::Expired: c.failure = Failure::Expired; break;
        case Jwt::Status::BadSignature: c.failure = Failure::BadSignature; break;
        case Jwt::Status::Malformed: c.failure = Failure::MalformedJwt; break;
    }
    c.reason = v.reason;
    if (!c.ok()) return c;
    QString role = v.claims.value("role").toString();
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
    return c;
}

Caller::Check Caller::resolve(const GatewayRequest& request, const GatewaySettings& settings, bool requireApiKey) {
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
    if (auth.size() > 7 && auth.left(7).toLower() == "bearer ") token = auth.mid(7).trimmed();
    if (token.isEmpty()) token = apikey;
    if (token.isEmpty()) {
        Check c;
        c.failure = Failure::NoApiKey;
        return c;
    }
    return fromToken(token, settings);
}

Caller Caller::service(const GatewaySettings& settings) { return fromToken(settings.serviceKey, settings).caller; }
