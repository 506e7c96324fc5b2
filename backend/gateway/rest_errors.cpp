/*
 * Turns failures into the JSON replies of the REST surface. Database errors go through fromPg,
 * which takes the status from statusOf and the body from make; refused keys and tokens go through
 * fromCallerCheck. raise throws the reply that make builds, so that code deep inside a query build
 * can give up without handing an error back through its callers.
 */
#include "backend/gateway/rest_errors.h"

namespace rest_errors {

GatewayReply make(int status, const QString& code, const QString& message, const QJsonValue& details,
                  const QJsonValue& hint) {
    // Inserting an undefined value into a QJsonObject drops the key, so undefined becomes null and
    // the body keeps its four keys.
    return GatewayReply::json(status, QJsonObject{{"code", code},
                                                  {"message", message},
                                                  {"details", details.isUndefined() ? QJsonValue() : details},
                                                  {"hint", hint.isUndefined() ? QJsonValue() : hint}});
}

void raise(int status, const QString& code, const QString& message, const QJsonValue& details,
           const QJsonValue& hint) {
    throw ReplyException{make(status, code, message, details, hint)};
}

int statusOf(const QByteArray& s, const QByteArray& role) {
    // SQL can choose the HTTP status itself with PT and three digits: PT404 gives 404, while PT999
    // is out of range and falls through to the 400 at the end.
    if (s.size() == 5 && s.startsWith("PT")) {
        bool ok = false;
        const int n = s.mid(2).toInt(&ok);
        if (ok && n >= 100 && n <= 599) return n;
    }
    // Exact codes have to come before the two-character classes: 25006 gives 405 here, though
    // class 25 gives 500 below.
    if (s == "42501") return role == "anon" ? 401 : 403;
    if (s == "23503" || s == "23505") return 409;
    if (s == "25006") return 405;
    if (s == "42883" || s == "42P01") return 404;
    if (s == "42P17" || s == "57014") return 500;
    if (s == "P0001") return 400;
    // Lost connections and exhausted resources may pass, so they give 503, to which fromPg adds
    // Retry-After.
    if (s.startsWith("08") || s.startsWith("53")) return 503;
    if (s.startsWith("0L") || s.startsWith("0P") || s.startsWith("28")) return 403;
    if (s.startsWith("54")) return 413;
    if (s.startsWith("09") || s.startsWith("25") || s.startsWith("2D") || s.startsWith("38") ||
        s.startsWith("39") || s.startsWith("3B") || s.startsWith("40") || s.startsWith("55") ||
        s.startsWith("57") || s.startsWith("58") || s.startsWith("F0") || s.startsWith("HV") ||
        s.startsWith("XX"))
        return 500;
    return 400;
}

GatewayReply fromPg(const PgError& e, const QByteArray& role) {
    GatewayReply r = make(statusOf(e.sqlstate(), role), QString::fromUtf8(e.sqlstate()), e.message(),
                          e.detail().isEmpty() ? QJsonValue() : QJsonValue(e.detail()),
                          e.hint().isEmpty() ? QJsonValue() : QJsonValue(e.hint()));
    if (r.status == 503) r.setHeader("Retry-After", "1");
    return r;
}

GatewayReply fromCallerCheck(const Caller::Check& check) {
    using F = Caller::Failure;
    switch (check.failure) {
        case F::NoApiKey:
            return GatewayReply::json(
                401, QJsonObject{{"message", "No API key found in request"},
                                 {"hint", "No `apikey` request header or url param was found."}});
        case F::BadApiKey:
            return GatewayReply::json(
                401, QJsonObject{{"message", "Invalid API key"}, {"hint", "Double check your API key."}});
        // A code of its own lets a client tell an expired token from one that is refused for
        // another reason.
        case F::Expired: {
            GatewayReply r = make(401, "PGRST303", "JWT expired");
            r.setHeader("WWW-Authenticate",
                        "Bearer error=\"invalid_token\", error_description=\"JWT expired\"");
            return r;
        }
        case F::MalformedJwt:
        case F::BadSignature:
        case F::BadRole:
        case F::None:
            break;
    }
    GatewayReply r = make(401, "PGRST301",
                          check.reason.isEmpty() ? QStringLiteral("JWT cannot be verified") : check.reason);
    // The reason sits inside a quoted header parameter, where a double quote would end it early.
    r.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" +
                                        check.reason.toUtf8().replace('"', '\'') + "\"");
    return r;
}

}  // namespace rest_errors
