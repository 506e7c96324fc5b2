#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct GatewayRequest;
struct GatewaySettings;

// Who a request acts for: the database role, and the verified claims the policies read.
struct Caller {
    QByteArray role;  // anon, authenticated or service_role
    QJsonObject claims;
    QByteArray claimsJson;
    QString userId;  // the `sub` claim, empty for the API keys
    QByteArray token;

    enum class Failure { None, NoApiKey, BadApiKey, MalformedJwt, BadSignature, Expired, BadRole };
    struct Check;

    // The apikey header must be one of the project's keys; the bearer token (else the apikey) must
    // verify. `requireApiKey` is off only for the few addresses that carry their own proof.
    static Check resolve(const GatewayRequest& request, const GatewaySettings& settings,
                         bool requireApiKey = true);
    static Check fromToken(const QByteArray& token, const GatewaySettings& settings);
    static Caller service(const GatewaySettings& settings);
};

struct Caller::Check {
    Caller caller;
    Failure failure = Failure::None;
    QString reason;
    bool ok() const { return failure == Failure::None; }
};
