/*
 * Calls an edge function by name and turns the answer into a JSON value or a BackendError.
 * invoke() forwards to the static coroutine run(), whose frame holds the BackendHttp pointer and
 * its own arguments, so the FunctionsClient need not outlive the call, but the BackendHttp must.
 * run() checks the relay header, the status and the media type of the answer in that order.
 */
#include "platform/backend/functions_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "platform/backend/backend_error.h"
#include "platform/backend/json_body.h"

FunctionsClient::FunctionsClient(BackendHttp& http) : http_(&http) {}

QCoro::Task<QJsonValue> FunctionsClient::invoke(QString name, QJsonValue body,
                                                FunctionOptions options) const {
    return run(http_, std::move(name), std::move(body), std::move(options));
}

namespace {

// Tries a string or a nested message under three keys, then a bare JSON string, then the first 500
// characters of the body, then a fixed sentence. {"error":{"message":"no quota"}} gives "no
// quota", and an empty "error" string lets the next key have its turn.
BackendError functionError(const BackendReply& reply) {
    const auto json = parseJsonBody(reply.body);
    QString message;
    if (json && json->isObject()) {
        const QJsonObject o = json->toObject();
        for (const char* key : {"error", "message", "msg"}) {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isString() && !v.toString().isEmpty()) {
                message = v.toString();
                break;
            }
            if (v.isObject() && v.toObject().value(QStringLiteral("message")).isString()) {
                message = v.toObject().value(QStringLiteral("message")).toString();
                break;
            }
        }
    } else if (json && json->isString()) {
        message = json->toString();
    }
    if (message.isEmpty()) message = QString::fromUtf8(reply.body).trimmed().left(500);
    if (message.isEmpty()) message = QStringLiteral("Edge Function returned a non-2xx status code");
    return BackendError(reply.status, QString::fromUtf8(reply.header("sb-error-code")), message, {}, {},
                        reply.body);
}

}  // namespace

QCoro::Task<QJsonValue> FunctionsClient::run(BackendHttp* http, QString name, QJsonValue body,
                                             FunctionOptions options) {
    HttpRequest r;
    r.method = options.method;
    // Slashes are encoded too, so "a/b" becomes "a%2Fb" and stays one path segment.
    r.url = http->url(QStringLiteral("/functions/v1/"), QUrl::toPercentEncoding(name));
    // An undefined or null body sends neither content nor a Content-Type.
    if (body.isString()) {
        r.setHeader("Content-Type", "text/plain");
        r.body = body.toString().toUtf8();
    } else if (body.isObject() || body.isArray()) {
        r.setHeader("Content-Type", "application/json");
        r.body = body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    }
    std::optional<QString> bearer;
    for (const auto& [key, value] : options.headers) {
        // Taken out of the list because send() writes Authorization itself; "Bearer abc" passes on
        // "abc" in place of the usual bearer.
        if (key.compare("Authorization", Qt::CaseInsensitive) == 0 && value.startsWith("Bearer ")) {
            bearer = QString::fromUtf8(value.mid(7));
            continue;
        }
        r.setHeader(key, value);
    }
    const BackendReply reply = co_await http->send(std::move(r), bearer, options.timeout);
    // Comes before the status check, so a relay failure is reported as relay_error whatever status
    // it has.
    if (reply.header("x-relay-error") == "true")
        throw BackendError(reply.status, QStringLiteral("relay_error"),
                           QStringLiteral("El servidor no pudo llamar a la función"), {}, {}, reply.body);
    if (!reply.ok()) throw functionError(reply);
    // Parameters are cut off, so "application/json; charset=utf-8" still counts as JSON.
    const QByteArray type = reply.header("Content-Type").split(';').first().trimmed().toLower();
    if (type == "application/json") {
        const auto json = parseJsonBody(reply.body);
        if (!json)
            throw BackendError(reply.status, QString(),
                               QStringLiteral("La respuesta del servidor no se puede leer"), {}, {},
                               reply.body);
        co_return *json;
    }
    co_return QJsonValue(QString::fromUtf8(reply.body));
}
