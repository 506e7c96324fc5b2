#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// HS256 JSON web tokens: the only algorithm the gateway issues or accepts.
class Jwt {
public:
    enum class Status { Valid, Malformed, BadSignature, Expired };

    struct Check {
        Status status = Status::Malformed;
        QJsonObject claims;
        QByteArray payload;  // the claims as sent, for handing to SQL unchanged
        QString reason;
    };

    static QByteArray sign(const QJsonObject& claims, const QByteArray& key);
    // `now` in Unix seconds; a token without `exp` never expires.
    static Check verify(const QByteArray& token, const QByteArray& key, qint64 now);

    static QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
    static QByteArray base64Url(const QByteArray& data);
    // A key for one purpose (signed addresses, room tokens), so those tokens never pass as API tokens.
    static QByteArray derivedKey(const QByteArray& secret, const QByteArray& purpose);
};
