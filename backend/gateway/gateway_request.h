#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

class QHttpServerRequest;

// One HTTP request, copied off the socket so that a worker thread can handle it.
struct GatewayRequest {
    QByteArray method;   // upper case
    QByteArray rawPath;  // percent-encoded, as received
    QByteArray rawQuery;
    // Form-decoded ('+' is a blank), in order, repeated keys kept.
    QList<QPair<QString, QString>> query;
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
    QByteArray peer;  // the client's address, for per-client limits

    static GatewayRequest from(const QHttpServerRequest& request);
    static QList<QPair<QString, QString>> decodeForm(const QByteArray& raw);

    QByteArray header(const QByteArray& lowerName) const { return headers.value(lowerName); }
    bool hasQuery(const QString& key) const;
    QString queryValue(const QString& key) const;  // the first value
    // Path below a prefix such as "/rest/v1/", still percent-encoded; empty when not under it.
    bool under(const QByteArray& prefix) const { return rawPath.startsWith(prefix); }
    // The media type of Content-Type without parameters, lower case.
    QByteArray contentType() const;
};
