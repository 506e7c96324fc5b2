/*
 * Turns a refused storage reply into a BackendError, reading the JSON body field by field and
 * falling back to the plain text, then to the HTTP status.
 */
#include "platform/backend/storage_error.h"

#include <QJsonObject>

#include "platform/backend/json_body.h"

BackendError storageError(const BackendReply& reply) {
    const auto json = parseJsonBody(reply.body);
    if (!json || !json->isObject()) {
        const QString text = QString::fromUtf8(reply.body).trimmed().left(500);
        return BackendError(reply.status, QString(),
                            text.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.status) : text, {}, {},
                            reply.body);
    }
    const QJsonObject o = json->toObject();
    const QJsonValue logical = o.value(QStringLiteral("statusCode"));
    int status = reply.status;
    // The status may come as text or as a number: "404" in an HTTP 400 reply gives 404. Text that
    // is no number converts to 0 and keeps the HTTP status.
    if (logical.isString() && logical.toString().toInt() > 0) status = logical.toString().toInt();
    if (logical.isDouble() && logical.toInt() > 0) status = logical.toInt();
    QString code = o.value(QStringLiteral("code")).toString();
    if (code.isEmpty()) code = o.value(QStringLiteral("error")).toString();
    QString message;
    // The first non-empty text wins, so "error" becomes the message only when the more specific
    // keys are missing.
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        message = o.value(QLatin1String(key)).toString();
        if (!message.isEmpty()) break;
    }
    if (message.isEmpty()) message = QStringLiteral("HTTP %1").arg(reply.status);
    return BackendError(status, code, message, {}, {}, reply.body);
}
