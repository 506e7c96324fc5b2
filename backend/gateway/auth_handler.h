#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <memory>

#include "backend/gateway/gateway_reply.h"

class PgConnection;
class RequestTransaction;
struct GatewayRequest;
struct GatewaySettings;

// /auth/v1: accounts, password and anonymous sign-in, refresh-token rotation, PKCE, password recovery
// (the mail goes to the outbox folder), the user record and sign-out. Runs as the gateway's login role
// on the auth schema.
class AuthHandler {
public:
    explicit AuthHandler(const GatewaySettings& settings);
    ~AuthHandler();

    GatewayReply handle(const GatewayRequest& request, PgConnection& conn);

    // A session for a user, as the token grants return it. Used by the password, refresh, PKCE and
    // verify paths. `sessionId` empty starts a new session.
    QJsonObject issueSession(RequestTransaction& tx, const QString& userId, const QString& amrMethod);
    QByteArray accessToken(RequestTransaction& tx, const QString& userId, const QString& sessionId,
                           const QByteArray& amrJson, QByteArray* userJson);

private:
    GatewayReply signUp(const GatewayRequest& r, PgConnection& conn);
    GatewayReply token(const GatewayRequest& r, PgConnection& conn);
    GatewayReply passwordGrant(const GatewayRequest& r, const QJsonObject& body, PgConnection& conn);
    GatewayReply refreshGrant(const GatewayRequest& r, const QJsonObject& body, PgConnection& conn);
    GatewayReply pkceGrant(const GatewayRequest& r, const QJsonObject& body, PgConnection& conn);
    GatewayReply recover(const GatewayRequest& r, PgConnection& conn);
    GatewayReply verify(const GatewayRequest& r, PgConnection& conn);
    GatewayReply user(const GatewayRequest& r, PgConnection& conn);
    GatewayReply logout(const GatewayRequest& r, PgConnection& conn);

    GatewayReply error(const GatewayRequest& r, int status, const QString& code, const QString& message,
                       const QJsonObject& extra = {}) const;
    QString redirectTarget(const QString& requested) const;
    void sendMail(RequestTransaction& tx, const QString& userId, const QString& to, const QString& kind,
                  const QString& subject, const QString& body);

    GatewayReply rateLimited(const GatewayRequest& r) const;
    // Records a wrong recovery code for the address; the code is gone after a few.
    void recoveryCodeFailed(RequestTransaction& tx, const QString& email);

    const GatewaySettings& settings_;
    struct Limits;
    std::unique_ptr<Limits> limits_;
};
