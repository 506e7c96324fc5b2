/*
 * Signs and checks JSON Web Tokens with HMAC-SHA256, and derives further keys from one secret.
 * Signing and verifying share the same HMAC over the encoded header and claims joined by a dot.
 * Verification goes from shape to algorithm to signature to expiry, and returns at the first
 * failure with a reason.
 */
#include "backend/gateway/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QJsonDocument>

QByteArray Jwt::hmacSha256(const QByteArray& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
         size_t(data.size()), out, &len);
    return QByteArray(reinterpret_cast<const char*>(out), int(len));
}

QByteArray Jwt::base64Url(const QByteArray& data) {
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Hashing the purpose under the secret gives unrelated keys for different purposes. The result is
// 64 hex characters, and changing the prefix or the encoding changes every derived key.
QByteArray Jwt::derivedKey(const QByteArray& secret, const QByteArray& purpose) {
    return hmacSha256(secret, "velkaro-key:" + purpose).toHex();
}

QByteArray Jwt::sign(const QJsonObject& claims, const QByteArray& key) {
    static const QByteArray header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = header + '.' + base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return body + '.' + base64Url(hmacSha256(key, body));
}

namespace {

bool decodePart(const QByteArray& part, QByteArray& out) {
    // Without the abort option Qt skips illegal characters, so differing texts could decode to the
    // same bytes.
    auto r = QByteArray::fromBase64Encoding(
        part, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return false;
    out = *r;
    return true;
}

}  // namespace

Jwt::Check Jwt::verify(const QByteArray& token, const QByteArray& key, qint64 now) {
    Check c;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) {
        c.reason = QStringLiteral("Expected 3 parts in JWT; got %1").arg(parts.size());
        return c;
    }
    QByteArray headerJson, payloadJson, signature;
    if (!decodePart(parts[0], headerJson) || !decodePart(parts[1], payloadJson) ||
        !decodePart(parts[2], signature)) {
        c.reason = QStringLiteral("JWT is not base64url");
        return c;
    }
    const QJsonDocument header = QJsonDocument::fromJson(headerJson);
    // Anything but HS256 (notably "none") is refused before the signature is looked at.
    if (!header.isObject() || header.object().value("alg").toString() != QLatin1String("HS256")) {
        c.reason = QStringLiteral("JWT algorithm is not HS256");
        return c;
    }
    // The HMAC covers the parts as received, since re-encoding the parsed JSON could change its
    // bytes. Sizes are compared first because CRYPTO_memcmp reads the full length from both
    // buffers; its timing does not reveal where they differ.
    const QByteArray expected = hmacSha256(key, parts[0] + '.' + parts[1]);
    if (signature.size() != expected.size() ||
        CRYPTO_memcmp(signature.constData(), expected.constData(), size_t(expected.size())) != 0) {
        c.status = Status::BadSignature;
        c.reason = QStringLiteral("JWSInvalidSignature");
        return c;
    }
    const QJsonDocument payload = QJsonDocument::fromJson(payloadJson);
    if (!payload.isObject()) {
        c.reason = QStringLiteral("JWT claims are not a JSON object");
        return c;
    }
    // Claims are filled in only once the signature matches, but before the expiry test, so an
    // expired token still carries them.
    c.claims = payload.object();
    c.payload = payloadJson;
    const QJsonValue exp = c.claims.value("exp");
    if (!exp.isUndefined() && !exp.isDouble()) {
        c.reason = QStringLiteral("JWT exp claim is not a number");
        return c;
    }
    // A token without exp does not expire. The limit itself is too late: with exp 1000, a token
    // passes at 999 and is expired at 1000.
    if (exp.isDouble() && qint64(exp.toDouble()) <= now) {
        c.status = Status::Expired;
        c.reason = QStringLiteral("JWT expired");
        return c;
    }
    c.status = Status::Valid;
    return c;
}
