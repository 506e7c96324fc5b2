/*
 * Builds replies in memory for handlers to fill and return. The JSON overloads for objects and
 * arrays serialise compactly and go through the text overload, so the content type is set in one
 * place.
 */
#include "backend/gateway/gateway_reply.h"

#include <QJsonDocument>

GatewayReply GatewayReply::json(int status, const QByteArray& jsonText) {
    GatewayReply r;
    r.status = status;
    r.body = jsonText;
    r.headers.append({QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")});
    return r;
}

GatewayReply GatewayReply::json(int status, const QJsonObject& object) {
    return json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

GatewayReply GatewayReply::json(int status, const QJsonArray& array) {
    return json(status, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

GatewayReply GatewayReply::empty(int status) {
    GatewayReply r;
    r.status = status;
    return r;
}

// Replaces the first header whose name matches in any case, keeping its place and spelling, or
// else appends one. Headers appended to the list directly skip this check.
GatewayReply& GatewayReply::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return *this;
        }
    }
    headers.append(qMakePair(name, value));
    return *this;
}

QByteArray GatewayReply::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}
