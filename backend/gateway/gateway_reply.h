#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <memory>

class QFile;

// One HTTP response, built on a worker thread and written on the server's thread.
struct GatewayReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Or the body is `fileLength` bytes of an open file from `fileOffset`, written on in bounded pieces
    // as the client reads them (open already, so a removal meanwhile does not cut the reply short).
    std::shared_ptr<QFile> file;
    qint64 fileOffset = 0;
    qint64 fileLength = 0;

    static GatewayReply json(int status, const QByteArray& jsonText);
    static GatewayReply json(int status, const QJsonObject& object);
    static GatewayReply json(int status, const QJsonArray& array);
    static GatewayReply empty(int status);

    GatewayReply& setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
};

// Thrown inside a handler to answer at once with a finished reply.
struct ReplyException {
    GatewayReply reply;
};
