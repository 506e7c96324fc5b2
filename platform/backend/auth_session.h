#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The signed-in user's session as the auth service hands it out. Holds secrets: never log it.
struct AuthSession {
    QString accessToken;
    QString refreshToken;
    QString tokenType;
    qint64 expiresIn = 0;
    // Seconds since the epoch.
    qint64 expiresAt = 0;
    QJsonObject user;

    QString userId() const { return user.value(QStringLiteral("id")).toString(); }

    // A body is a session only when it has an access token, a refresh token and a lifetime; a
    // missing expiry is taken as now + lifetime.
    static std::optional<AuthSession> fromJson(const QJsonObject& body, qint64 nowSecs);
    // The text the session store keeps.
    QJsonObject toJson() const;
    static std::optional<AuthSession> parse(const QString& stored, qint64 nowSecs);
    QString serialize() const;
};
