#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

// A request body written to disk as it arrived (a storage upload); the file goes with the last copy
// of its request unless a handler has moved it elsewhere.
struct GatewayBodyFile {
    QString path;
    qint64 size = 0;
    GatewayBodyFile() = default;
    GatewayBodyFile(const GatewayBodyFile&) = delete;
    GatewayBodyFile& operator=(const GatewayBodyFile&) = delete;
    ~GatewayBodyFile();
};

// One HTTP request, copied off the socket so that a worker thread can handle it.
struct GatewayRequest {
    QByteArray method;   // upper case
    QByteArray rawPath;  // percent-encoded, as received
    QByteArray rawQuery;
    // Form-decoded ('+' is a blank), in order, repeated keys kept.
    QList<QPair<QString, QString>> query;
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
    // Instead of `body`, for the requests the server writes to disk as they arrive.
    std::shared_ptr<const GatewayBodyFile> bodyFile;
    QByteArray peer;  // the client's address, for per-client limits

    // From a request's head ("POST /path?q HTTP/1.1\r\nName: value…", without the empty line);
    // nothing when it is not a well-formed origin-form request.
    static std::optional<GatewayRequest> fromHead(QByteArrayView head, const QByteArray& peer);
    static QList<QPair<QString, QString>> decodeForm(const QByteArray& raw);

    QByteArray header(const QByteArray& lowerName) const { return headers.value(lowerName); }
    bool hasQuery(const QString& key) const;
    QString queryValue(const QString& key) const;  // the first value
    // Path below a prefix such as "/rest/v1/", still percent-encoded; empty when not under it.
    bool under(const QByteArray& prefix) const { return rawPath.startsWith(prefix); }
    // The media type of Content-Type without parameters, lower case.
    QByteArray contentType() const;
};
