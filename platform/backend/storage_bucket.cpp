/*
 * Builds the HTTP requests for the objects of one bucket and reads the answers. The public
 * coroutines hand their arguments by value to static ones, so a request under way holds its own
 * copies and does not depend on the StorageBucket; the BackendHttp behind the pointer must outlive
 * it. Answers pass through jsonOf(), which throws for a refusal or an unreadable body, so the code
 * after it deals with successful replies only.
 */
#include "platform/backend/storage_bucket.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/backend/json_body.h"
#include "platform/backend/query_encoding.h"
#include "platform/backend/storage_error.h"

namespace {

const QString kRoot = QStringLiteral("/storage/v1/");

// The prefix must end in a slash. Bucket "a b" with prefix "object/" starts the result with
// "object/a%20b/".
QByteArray objectTail(const QByteArray& prefix, const QString& bucket, const QString& path) {
    return prefix + QUrl::toPercentEncoding(bucket) + '/' + query_encoding::objectPath(path);
}

QJsonValue jsonOf(const BackendReply& reply) {
    // Checked before parsing, because a refusal need not carry JSON and storageError() can handle
    // that.
    if (!reply.ok()) throw storageError(reply);
    const auto json = parseJsonBody(reply.body);
    // A successful status with an unreadable body is a failure too.
    if (!json)
        throw BackendError(reply.status, QString(),
                           QStringLiteral("La respuesta del servidor no se puede leer"));
    return *json;
}

HttpRequest jsonRequest(const QUrl& url, const QJsonObject& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.setHeader("Content-Type", "application/json");
    r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return r;
}

}  // namespace

StorageBucket::StorageBucket(BackendHttp& http, QString bucket) : http_(&http), bucket_(std::move(bucket)) {}

QCoro::Task<QString> StorageBucket::upload(QString path, QByteArray bytes, UploadOptions options) const {
    return runUpload(http_, bucket_, std::move(path), std::move(bytes), std::move(options));
}

QCoro::Task<QString> StorageBucket::runUpload(BackendHttp* http, QString bucket, QString path,
                                              QByteArray bytes, UploadOptions options) {
    HttpRequest r;
    r.method = "POST";
    r.url = http->url(kRoot, objectTail("object/", bucket, path));
    r.setHeader("Content-Type", options.contentType.toUtf8());
    r.setHeader("cache-control", "max-age=" + options.cacheControl.toUtf8());
    r.setHeader("x-upsert", options.upsert ? "true" : "false");
    r.body = std::move(bytes);
    // The network layer also reports (0, 0) around the upload; only reports of the body go on.
    if (options.onProgress)
        r.uploadProgress = [report = std::move(options.onProgress)](qint64 sent, qint64 total) {
            if (total > 0) report(sent, total);
        };
    const BackendReply reply = co_await http->send(std::move(r));
    // A reply without "Key" gives an empty string, not an error.
    co_return jsonOf(reply).toObject().value(QStringLiteral("Key")).toString();
}

QCoro::Task<> StorageBucket::copy(QString from, QString to) const {
    return runCopy(http_, bucket_, from, to);
}

QCoro::Task<> StorageBucket::runCopy(BackendHttp* http, QString bucket, QString from, QString to) {
    const QJsonObject body{{QStringLiteral("bucketId"), bucket},
                           {QStringLiteral("sourceKey"), from},
                           {QStringLiteral("destinationKey"), to}};
    HttpRequest r = jsonRequest(http->url(kRoot, "object/copy"), body);
    const BackendReply reply = co_await http->send(std::move(r));
    // Called only for its exceptions; the answer itself is not needed.
    jsonOf(reply);
}

QUrl StorageBucket::publicUrl(const QString& path) const {
    return http_->url(kRoot, objectTail("object/public/", bucket_, path));
}

QCoro::Task<QUrl> StorageBucket::createSignedUrl(QString path, int expiresInSecs) const {
    return runSign(http_, bucket_, std::move(path), expiresInSecs);
}

QCoro::Task<QUrl> StorageBucket::runSign(BackendHttp* http, QString bucket, QString path, int expiresInSecs) {
    const QJsonObject body{{QStringLiteral("expiresIn"), expiresInSecs}};
    // The bucket and path are passed without moving them, as they are needed again after the reply
    // to build the address.
    HttpRequest r = jsonRequest(http->url(kRoot, objectTail("object/sign/", bucket, path)), body);
    const BackendReply reply = co_await http->send(std::move(r));
    const QString relative = jsonOf(reply).toObject().value(QStringLiteral("signedURL")).toString();
    // Also catches a missing "signedURL", which reads as an empty string.
    if (!relative.startsWith(QLatin1Char('/')))
        throw BackendError(reply.status, QString(),
                           QStringLiteral("El servidor no devolvió la dirección firmada"));
    // The server may leave the name unencoded, and a "?" or "#" in it would break the address:
    // the path is ours, only the token is taken from the answer.
    const qsizetype at = relative.lastIndexOf(QStringLiteral("?token="));
    // Without a token part the server's address is used as it stands, placed under the storage
    // root.
    if (at < 0) {
        const QString root = QString::fromUtf8(http->base().toEncoded()) + QStringLiteral("/storage/v1");
        co_return QUrl(root + relative, QUrl::TolerantMode);
    }
    // Skips the 7 characters of "?token=". Decoding before encoding avoids doing it twice: "%3D"
    // becomes "=" and then "%3D" again, not "%253D".
    const QByteArray token =
        QUrl::toPercentEncoding(QUrl::fromPercentEncoding(relative.mid(at + 7).toUtf8()));
    co_return http->url(kRoot, objectTail("object/sign/", bucket, path), "token=" + token);
}

QCoro::Task<QJsonArray> StorageBucket::remove(QStringList paths) const {
    return runRemove(http_, bucket_, std::move(paths));
}

QCoro::Task<QJsonArray> StorageBucket::runRemove(BackendHttp* http, QString bucket, QStringList paths) {
    // The address names only the bucket; the paths travel unencoded in the JSON body.
    HttpRequest r = jsonRequest(http->url(kRoot, "object/" + QUrl::toPercentEncoding(bucket)),
                                QJsonObject{{QStringLiteral("prefixes"), QJsonArray::fromStringList(paths)}});
    // Replaces the POST that jsonRequest() sets; the body stays.
    r.method = "DELETE";
    const BackendReply reply = co_await http->send(std::move(r));
    co_return jsonOf(reply).toArray();
}
