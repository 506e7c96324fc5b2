/*
 * Turns a refused REST reply into a BackendError, taking its fields from a JSON object body or
 * else using the body text as the message.
 */
#include "platform/backend/rest_error.h"

#include <QJsonObject>

#include "platform/backend/json_body.h"

namespace {

// Numbers are accepted too, so a code sent as 404 becomes "404"; null, missing and other types
// give an empty string.
QString textOf(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    return QString();
}

}  // namespace

BackendError restError(const BackendReply& reply) {
    const auto json = parseJsonBody(reply.body);
    if (json && json->isObject()) {
        const QJsonObject o = json->toObject();
        QString message = textOf(o.value(QStringLiteral("message")));
        if (message.isEmpty()) message = textOf(o.value(QStringLiteral("error")));
        return BackendError(reply.status, textOf(o.value(QStringLiteral("code"))), message,
                            textOf(o.value(QStringLiteral("details"))),
                            textOf(o.value(QStringLiteral("hint"))), reply.body);
    }
    // At most 500 characters go into the message, while the whole body is still passed along.
    const QString text = QString::fromUtf8(reply.body).trimmed().left(500);
    return BackendError(reply.status, QString(),
                        text.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.status) : text, {}, {},
                        reply.body);
}
