/*
 * Turns the auth service's JSON into a session and back. Server replies and stored texts both pass
 * through fromJson(), so a stored session must meet the same conditions as a fresh one.
 * serialize() writes the same keys that parse() reads.
 */
#include "platform/backend/auth_session.h"

#include <QJsonDocument>

namespace {

// Treats an empty string, zero, false, null and a missing key as no value, so a lifetime of 0
// makes no session.
bool truthy(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::String:
            return !v.toString().isEmpty();
        case QJsonValue::Double:
            return v.toDouble() != 0;
        case QJsonValue::Bool:
            return v.toBool();
        case QJsonValue::Array:
        case QJsonValue::Object:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<AuthSession> AuthSession::fromJson(const QJsonObject& body, qint64 nowSecs) {
    const auto access = body.value(QStringLiteral("access_token"));
    const auto refresh = body.value(QStringLiteral("refresh_token"));
    const auto lifetime = body.value(QStringLiteral("expires_in"));
    if (!truthy(access) || !truthy(refresh) || !truthy(lifetime)) return std::nullopt;
    // The types are checked too: a lifetime sent as the string "3600" passes the test above but is
    // refused here.
    if (!access.isString() || !refresh.isString() || !lifetime.isDouble()) return std::nullopt;
    AuthSession s;
    s.accessToken = access.toString();
    s.refreshToken = refresh.toString();
    s.tokenType = body.value(QStringLiteral("token_type")).toString(QStringLiteral("bearer"));
    s.expiresIn = static_cast<qint64>(lifetime.toDouble());
    const auto at = body.value(QStringLiteral("expires_at"));
    // With now at 1000 and a lifetime of 3600, a missing, zero or negative expires_at gives 4600.
    // A stored session carries its own expires_at, so reloading it does not restart the lifetime.
    s.expiresAt =
        at.isDouble() && at.toDouble() > 0 ? static_cast<qint64>(at.toDouble()) : nowSecs + s.expiresIn;
    s.user = body.value(QStringLiteral("user")).toObject();
    return s;
}

QJsonObject AuthSession::toJson() const {
    return QJsonObject{
        {QStringLiteral("access_token"), accessToken},   {QStringLiteral("token_type"), tokenType},
        {QStringLiteral("expires_in"), expiresIn},       {QStringLiteral("expires_at"), expiresAt},
        {QStringLiteral("refresh_token"), refreshToken}, {QStringLiteral("user"), user}};
}

std::optional<AuthSession> AuthSession::parse(const QString& stored, qint64 nowSecs) {
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(stored.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return fromJson(doc.object(), nowSecs);
}

QString AuthSession::serialize() const {
    return QString::fromUtf8(QJsonDocument(toJson()).toJson(QJsonDocument::Compact));
}
