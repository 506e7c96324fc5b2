#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "platform/backend/backend_http.h"

struct UploadOptions {
    QString contentType = QStringLiteral("text/plain;charset=UTF-8");
    // Seconds, sent as "max-age=<value>".
    QString cacheControl = QStringLiteral("3600");
    // Replace an existing object instead of failing with "The resource already exists".
    bool upsert = false;
    // Called with the bytes sent so far and the body's length while the upload runs.
    std::function<void(qint64 sent, qint64 total)> onProgress;
};

// The objects of one storage bucket. Paths are percent-encoded segment by segment. Failures are
// BackendErrors whose status is the body's logical "statusCode".
class StorageBucket {
public:
    StorageBucket(BackendHttp& http, QString bucket);

    // The stored object's key, "<bucket>/<path>".
    QCoro::Task<QString> upload(QString path, QByteArray bytes, UploadOptions options = {}) const;
    QCoro::Task<> copy(QString from, QString to) const;
    // The address of an object in a public bucket; no request is made.
    QUrl publicUrl(const QString& path) const;
    // A time-limited address that needs no credentials.
    QCoro::Task<QUrl> createSignedUrl(QString path, int expiresInSecs) const;
    // The rows of the objects that were removed; missing paths are skipped.
    QCoro::Task<QJsonArray> remove(QStringList paths) const;

private:
    static QCoro::Task<QString> runUpload(BackendHttp* http, QString bucket, QString path, QByteArray bytes,
                                          UploadOptions options);
    static QCoro::Task<> runCopy(BackendHttp* http, QString bucket, QString from, QString to);
    static QCoro::Task<QUrl> runSign(BackendHttp* http, QString bucket, QString path, int expiresInSecs);
    static QCoro::Task<QJsonArray> runRemove(BackendHttp* http, QString bucket, QStringList paths);

    BackendHttp* http_;
    QString bucket_;
};
