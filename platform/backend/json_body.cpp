#include "platform/backend/json_body.h"

#include <QJsonArray>
#include <QJsonDocument>

std::optional<QJsonValue> parseJsonBody(const QByteArray& body) {
    if (body.trimmed().isEmpty()) return QJsonValue(QJsonValue::Null);
    // QJsonDocument only takes objects and arrays; wrapping also admits scalars.
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().first();
}
