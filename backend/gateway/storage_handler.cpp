/*
 * Serves the storage routes, with one row in storage.objects for an object and its bytes in a file
 * named after the row's id. The router first answers public and signed addresses, which need no
 * API key, and then resolves the caller for the remaining routes. Operations on objects look up
 * the bucket first and take on a role afterwards, so that the database's row policies judge the
 * statements that follow. An upload or copy puts its bytes in a temporary file, commits the row
 * and then renames the file into place; a removal commits first and deletes files afterwards.
 * Database errors become replies, except for a lost connection, which is thrown on.
 */
#include "backend/gateway/storage_handler.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUrl>
#include <QUuid>
#include <cstdio>
#include <memory>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/multipart_body.h"
#include "backend/gateway/request_transaction.h"

namespace {

// This is also the ceiling: a bucket's own limit can lower it but not raise it.
constexpr qint64 defaultSizeLimit = 50LL * 1024 * 1024;
// Signed download addresses live at most an hour: long enough for every caller, short enough that
// a leaked address soon stops working.
constexpr qint64 maxSignedSeconds = 3600;

// Stored metadata reaches reply headers: only printable, header-safe directives are kept.
bool validCacheControl(const QByteArray& v) {
    // Empty counts as invalid, so upload() fills in its default before it asks.
    if (v.isEmpty() || v.size() > 200) return false;
    for (char ch : v) {
        // "max-age=3600, public" passes; line breaks, quotes and semicolons do not.
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '=' || ch == ',' || ch == ' ' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

// A media type a browser would render or run when served from the backend's own origin.
bool rendersInBrowser(const QByteArray& mime) {
    static const QList<QByteArray> active = {"text/html",
                                             "application/xhtml+xml",
                                             "image/svg+xml",
                                             "text/xml",
                                             "application/xml",
                                             "text/javascript",
                                             "application/javascript",
                                             "application/ecmascript",
                                             "text/ecmascript",
                                             "application/x-javascript",
                                             "text/css",
                                             "application/pdf",
                                             "text/xsl",
                                             "application/rss+xml",
                                             "application/atom+xml",
                                             "multipart/x-mixed-replace"};
    // Expects a lower-case type without parameters. An empty type counts as active too, so an
    // object without a usable type is sent as a download.
    return active.contains(mime) || mime.endsWith("+xml") || mime.isEmpty();
}

// One MiB, the most that a single read or write handles, so memory use does not grow with the size
// of an object on disk.
constexpr qint64 ioChunk = 1 << 20;

// A write may take fewer bytes than it was offered, so the loop goes on from what was accepted;
// stopping at zero keeps it from spinning. The final flush brings out errors, such as a full disk,
// that Qt's buffer would otherwise hide until the file is closed.
bool writeAll(QFile& f, const QByteArray& data) {
    for (qint64 done = 0; done < data.size();) {
        const qint64 n = f.write(data.constData() + done, qMin(ioChunk, data.size() - done));
        if (n <= 0) return false;
        done += n;
    }
    return f.flush();
}

// An object's bytes: in memory, or a range of the request's body file.
struct Bytes {
    // With a file set, only offset and size describe the bytes and memory stays empty. The file is
    // borrowed and must outlive this object. The size is filled in for both forms, because
    // upload() checks it against the limits.
    QByteArray memory;
    QFile* file = nullptr;
    qint64 offset = 0;
    qint64 size = 0;

    // `f` gets the bytes in pieces of at most ioChunk; false when a read or `f` fails.
    template <typename F>
    bool each(F f) const {
        // Bytes in memory go to `f` in one piece, whatever their size. Empty memory succeeds
        // without a call, so an empty object is hashed and written as nothing.
        if (!file) return memory.isEmpty() || f(memory);
        // Seeking at the start of each pass lets upload() go through the same range twice, once to
        // hash it and once to write it.
        if (!file->seek(offset)) return false;
        for (qint64 left = size; left > 0;) {
            const QByteArray piece = file->read(qMin(ioChunk, left));
            // No bytes while some are still due means a read error or a file shorter than the
            // range; both fail, so that no truncated object is stored.
            if (piece.isEmpty() || !f(piece)) return false;
            left -= piece.size();
        }
        return true;
    }
};

// Drops control characters, line breaks among them, which could otherwise end a header early.
// upload() compares the result with its input to refuse such a type, while objectReply() uses the
// cleaned text.
QByteArray headerSafe(const QByteArray& v) {
    QByteArray out;
    for (char ch : v)
        if (ch >= 0x20 && ch != 0x7f) out += ch;
    return out;
}

// The code in the body and the HTTP status are separate: with the default, a missing object is
// answered as HTTP 400 with "statusCode": "404" in the body.
GatewayReply storageError(int statusCode, const QString& error, const QString& message,
                          int httpStatus = 400) {
    return GatewayReply::json(
        httpStatus,
        QJsonObject{{"statusCode", QString::number(statusCode)}, {"error", error}, {"message", message}});
}

// Leaves through an exception so that helpers that return a name or a bucket can end the request.
// handle() does not catch it; sign() and remove() do so for each name, to go on with the others.
[[noreturn]] void fail(int statusCode, const QString& error, const QString& message, int httpStatus = 400) {
    throw ReplyException{storageError(statusCode, error, message, httpStatus)};
}

GatewayReply notFound() {
    return storageError(404, "not_found", "Object not found");
}

GatewayReply fromPg(const PgError& e) {
    const QByteArray s = e.sqlstate();
    // These are PostgreSQL's codes for a unique violation, a missing privilege or refused row, and
    // a foreign key violation. They must come before the prefix test below, because 23505 and
    // 23503 also begin with 23.
    if (s == "23505") return storageError(409, "Duplicate", "The resource already exists");
    if (s == "42501") return storageError(403, "Unauthorized", "new row violates row-level security policy");
    if (s == "23503") return storageError(404, "Bucket not found", "Bucket not found");
    if (s.startsWith("22") || s.startsWith("23")) return storageError(400, "InvalidRequest", e.message());
    return storageError(500, "InternalError", e.message(), 500);
}

// A missing or unknown API key gets HTTP 401 with a plain message object; a bad token gets the
// storage error form, with 403 only in its body.
GatewayReply fromCallerCheck(const Caller::Check& c) {
    using F = Caller::Failure;
    if (c.failure == F::NoApiKey)
        return GatewayReply::json(
            401, QJsonObject{{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}});
    if (c.failure == F::BadApiKey)
        return GatewayReply::json(401, QJsonObject{{"message", "Invalid API key"}});
    if (c.failure == F::Expired) return storageError(403, "InvalidJWT", "jwt expired");
    return storageError(403, "InvalidJWT",
                        c.reason.isEmpty() ? QStringLiteral("invalid signature") : c.reason);
}

// An object name from a URL or body: percent-decoded, empty segments dropped, "." and ".." refused.
QString objectName(const QString& decoded) {
    // The input must already be percent-decoded, or an encoded dot or slash would pass as ordinary
    // text. "/chat//pic.png" splits into "", "chat", "" and "pic.png" and comes out as
    // "chat/pic.png". Lookups and token checks compare this form, so the different spellings of a
    // path meet in one name.
    QStringList kept;
    for (const QString& seg : decoded.split('/')) {
        if (seg.isEmpty()) continue;
        if (seg == QLatin1String(".") || seg == QLatin1String(".."))
            fail(400, "InvalidKey", "Invalid key: " + decoded);
        for (QChar ch : seg)
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7f || ch == '\\')
                fail(400, "InvalidKey", "Invalid key: " + decoded);
        kept.append(seg);
    }
    // A path of nothing but slashes leaves no segment and is refused, so a returned name is never
    // empty. sign() relies on this when it takes an empty name to mean a batch.
    if (kept.isEmpty()) fail(400, "InvalidKey", "Invalid key: " + decoded);
    const QString name = kept.join('/');
    // The limit counts UTF-8 bytes, not characters: 600 letters of two bytes each make 1200 and
    // are refused.
    if (name.toUtf8().size() > 1024) fail(400, "InvalidKey", "The key is too long");
    return name;
}

// A plus sign stays a plus sign, since this is path decoding and not form decoding.
QString decode(const QByteArray& raw) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(raw));
}

// The C locale gives English day and month names whatever the server's language, as HTTP dates
// require. The fixed GMT is right only because the time is converted to UTC first.
QString httpDate(const QDateTime& t) {
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// An empty body, broken JSON and a top-level array are all refused here, so callers can read keys
// directly and rely on the defaults for absent ones.
QJsonObject jsonBody(const GatewayRequest& r) {
    QJsonParseError err;
    const QJsonDocument d = QJsonDocument::fromJson(r.body, &err);
    if (!d.isObject()) fail(400, "InvalidRequest", "The body must be a JSON object");
    return d.object();
}

struct Bucket {
    QString id;
    bool isPublic = false;
    qint64 sizeLimit = defaultSizeLimit;
    // An empty list means that any type is accepted.
    QStringList mimeTypes;
};

// Read as the gateway itself, before the transaction takes on the caller's role.
Bucket bucketOf(RequestTransaction& tx, const QString& id) {
    SqlParams p;
    p.add(id);
    const PgResult b = tx.exec(
        "SELECT id, public, file_size_limit, coalesce(array_to_json(allowed_mime_types), '[]')::text"
        " FROM storage.buckets WHERE id = $1",
        p);
    // Throws for an unknown bucket, so a caller that only needs the bucket to exist can ignore the
    // result.
    if (b.rows() == 0) fail(404, "Bucket not found", "Bucket not found");
    Bucket out;
    out.id = b.text(0, 0);
    out.isPublic = b.boolean(0, 1);
    // A NULL limit keeps the default of 50 MiB. A bucket limit of 5 MiB applies as it is, and one
    // of 100 MiB is cut to 50.
    if (!b.isNull(0, 2)) out.sizeLimit = qMin(b.value(0, 2).toLongLong(), defaultSizeLimit);
    for (const auto& v : QJsonDocument::fromJson(b.value(0, 3)).array()) out.mimeTypes.append(v.toString());
    return out;
}

// Both kinds of signed address are signed and verified with this key, so the two sides must keep
// using the same label.
QByteArray tokenKey(const GatewaySettings& s) {
    return Jwt::derivedKey(s.jwtSecret, "storage-url");
}

}  // namespace

// handle() fills this with a decoded bucket id and a name that has been through objectName(),
// which is the form that the rows and tokens hold.
struct StorageHandler::Target {
    QString bucket;
    QString name;
};

// An id that starts with "3f" is stored as 3f/<id>, which spreads the files over subfolders.
// Naming files by id rather than by object name means that a move needs no change on disk.
QString StorageHandler::filePath(const QString& objectId) const {
    // The id comes from the database (a uuid); checked again so that no path can be formed from elsewhere.
    if (QUuid::fromString(objectId).isNull()) throw std::runtime_error("object id is not a uuid");
    return QDir(settings_.storageDir()).filePath(objectId.left(2) + '/' + objectId);
}

// Decides from the method and the undecoded path alone whether the request carries an object's
// bytes, and an empty result means that it does not. POST to object/avatars/a.png gives the
// incoming folder, while POST to object/list/avatars gives nothing. The folder lies inside the
// store, so upload() can later rename a body file into place.
QString StorageHandler::uploadFolder(const QByteArray& method, const QByteArray& rawPath) const {
    const QByteArray prefix = "/storage/v1/object/";
    if (!rawPath.startsWith(prefix) || (method != "POST" && method != "PUT")) return {};
    const QList<QByteArray> seg = rawPath.mid(prefix.size()).split('/');
    // value() gives an empty segment when the path is too short, so the comparisons need no length
    // check.
    const QByteArray first = seg.value(0);
    // PUT upload/sign/…: an upload to a signed address; POST upload/sign/… asks for one.
    const bool upload = first == "upload" ? method == "PUT" && seg.value(1) == "sign"
                                          : first != "sign" && first != "list" && first != "move" &&
                                                first != "copy" && first != "info" && first != "public";
    return upload ? QDir(settings_.storageDir()).filePath(QStringLiteral("incoming")) : QString();
}

void StorageHandler::dropDeletedFiles(PgConnection& conn) {
    // Several gateways may share one database, each with a store of its own: each takes only the
    // entries whose bytes it holds, or one would take the others' and their bytes would stay for good.
    // An entry without bytes here waits (its upload may be between commit and rename); one nobody took
    // within an hour belongs to no running store.
    QByteArray afterAt = "-infinity", afterId = "00000000-0000-0000-0000-000000000000";
    constexpr int kPage = 1000;
    // Each round starts after the last entry seen, not from the top, since entries that have to
    // wait stay in the table and would otherwise fill the same page again and again.
    while (true) {
        SqlParams p;
        p.add(afterAt);
        p.add(afterId);
        p.add(QByteArray::number(kPage));
        // The pair is compared by time first and by id second, so entries that share one deletion
        // time are not skipped when a page ends among them. The starting values sort before real
        // entries.
        const PgResult page = conn.exec(
            "SELECT object_id, deleted_at::text, deleted_at < now() - interval '1 hour'"
            " FROM storage.deleted_files WHERE (deleted_at, object_id) > ($1::timestamptz, $2::uuid)"
            " ORDER BY deleted_at, object_id LIMIT $3::int",
            p);
        QStringList taken;
        for (int i = 0; i < page.rows(); ++i) {
            const QString id = page.text(i, 0);
            const QString file = filePath(id);
            // An entry is taken if its file was here and has now been removed, or if it is more
            // than an hour old. A younger one without a file here is left for the next run.
            if ((QFile::exists(file) && QFile::remove(file)) || page.boolean(i, 2)) taken.append(id);
        }
        forgetDeletedFiles(conn, taken);
        // A short page is the last one. The deletions above do not disturb the paging, because the
        // cursor is a value and not a row count.
        if (page.rows() < kPage) return;
        afterAt = page.value(page.rows() - 1, 1);
        afterId = page.value(page.rows() - 1, 0);
    }
}

// Call this only after the deletion of the rows has committed. Files go before their entries, so
// if the process stops in between, the entries are still there for dropDeletedFiles() to finish.
void StorageHandler::dropFiles(PgConnection& conn, const QStringList& objectIds) const {
    for (const QString& id : objectIds) QFile::remove(filePath(id));
    try {
        forgetDeletedFiles(conn, objectIds);
    } catch (const PgError& e) {
        // The removal has committed; entries left behind are dropped by the job timer.
        if (e.isConnectionFailure()) throw;
    }
}

// The ids travel as one JSON array in a single parameter, so the statement is the same for one id
// and for a thousand.
void StorageHandler::forgetDeletedFiles(PgConnection& conn, const QStringList& objectIds) const {
    if (objectIds.isEmpty()) return;
    SqlParams p;
    p.add(QJsonDocument(QJsonArray::fromStringList(objectIds)).toJson(QJsonDocument::Compact));
    conn.exec(
        "DELETE FROM storage.deleted_files WHERE object_id IN"
        " (SELECT json_array_elements_text($1::json)::uuid)",
        p);
}

GatewayReply StorageHandler::handle(const GatewayRequest& r, PgConnection& conn) {
    QByteArray path = r.rawPath.mid(int(qstrlen("/storage/v1")));
    // "/object/public/avatars/a.png" splits into "", "object", "public", "avatars" and "a.png";
    // the empty one is dropped below, so seg[0] is the resource.
    QList<QByteArray> seg = path.split('/');
    seg.removeFirst();  // before the leading slash
    // Joins the raw segments from an index on and decodes them afterwards, so an encoded slash
    // does not shift the positions that the routing below counts on.
    auto rest = [&seg](int from) {
        QByteArray joined;
        for (int i = from; i < seg.size(); ++i) joined += (i > from ? "/" : "") + seg[i];
        return decode(joined);
    };
    const QByteArray m = r.method;
    try {
        // Addresses that carry their own proof (public objects, signed tokens) need no key.
        if (seg.size() >= 3 && seg[0] == "object" &&
            (seg[1] == "public" || (seg[1] == "info" && seg.value(2) == "public")) &&
            (m == "GET" || m == "HEAD")) {
            // The bucket is at index 2 in object/public/<bucket>/<name> and at 3 in
            // object/info/public/<bucket>/<name>. At least one segment must follow it as the name.
            const int at = seg[1] == "public" ? 2 : 3;
            if (seg.size() < at + 2) return notFound();
            const Target t{decode(seg[at]), objectName(rest(at + 1))};
            RequestTransaction tx(conn);
            const Bucket b = bucketOf(tx, t.bucket);
            // This test has to come before the switch to the service role: with no caller to
            // judge, the bucket's public flag is what permits the read.
            if (!b.isPublic) return storageError(400, "InvalidRequest", "The bucket is not public");
            tx.becomeCaller(Caller::service(settings_), &r);
            return readObject(r, tx, t, seg[1] == "info");
        }
        if (seg.size() >= 4 && seg[0] == "object" && seg[1] == "sign" && (m == "GET" || m == "HEAD"))
            return signedDownload(r, conn, decode(seg[2]), objectName(rest(3)));
        if (seg.size() >= 5 && seg[0] == "object" && seg[1] == "upload" && seg[2] == "sign" && m == "PUT") {
            const Target t{decode(seg[3]), objectName(rest(4))};
            // The token takes the place of an API key here, so nothing below may use the request's
            // own credentials.
            const Jwt::Check v = Jwt::verify(r.queryValue(QStringLiteral("token")).toUtf8(),
                                             tokenKey(settings_), QDateTime::currentSecsSinceEpoch());
            if (v.status == Jwt::Status::Expired) return storageError(400, "InvalidJWT", "jwt expired");
            // The token must be of the upload kind and name exactly this bucket and object, so one
            // issued for a download or for another object does not fit. The name in the address
            // was normalised in the same way when it was signed.
            if (v.status != Jwt::Status::Valid ||
                v.claims.value("kind").toString() != QLatin1String("upload") ||
                v.claims.value("url").toString() != t.bucket + '/' + t.name)
                return storageError(400, "InvalidSignature", "The url and token do not match");
            // The upload runs as whoever asked for the address.
            const QByteArray claims =
                QJsonDocument(v.claims.value("caller").toObject()).toJson(QJsonDocument::Compact);
            Caller uploader;
            uploader.claims = v.claims.value("caller").toObject();
            uploader.claimsJson = claims;
            uploader.role = uploader.claims.value("role").toString().toUtf8();
            uploader.userId = uploader.claims.value("sub").toString();
            // Only these three roles can be taken on from a token; another value, or none, is
            // answered like a token that does not match.
            if (uploader.role != "authenticated" && uploader.role != "anon" &&
                uploader.role != "service_role")
                return storageError(400, "InvalidSignature", "The url and token do not match");
            // Whether an existing object may be replaced was settled at signing, so the x-upsert
            // header of this request has no say.
            return upload(r, conn, uploader, t, v.claims.value("upsert").toBool());
        }

        // From here on an API key is needed, and the resolved caller is passed to each operation.
        const Caller::Check check = Caller::resolve(r, settings_);
        if (!check.ok()) return fromCallerCheck(check);
        const Caller& caller = check.caller;

        if (seg.value(0) == "bucket") {
            if (m != "GET") return storageError(400, "InvalidRequest", "Buckets are managed by the schema");
            return buckets(r, conn, caller, seg.size() > 1 ? decode(seg[1]) : QString());
        }
        if (seg.value(0) != "object" || seg.size() < 2)
            return storageError(404, "not_found", "Route not found", 404);
        // This segment is either an operation or, in the short form object/<bucket>/<name>,
        // already the bucket. The operations are therefore tested first and the general form comes
        // last.
        const QByteArray op = seg[1];
        if (op == "copy" && m == "POST") return copyOrMove(r, conn, caller, false);
        if (op == "move" && m == "POST") return copyOrMove(r, conn, caller, true);
        if (op == "list" && m == "POST" && seg.size() >= 3) return list(r, conn, caller, decode(seg[2]));
        // With only a bucket in the path the name is left empty, which makes sign() read a list of
        // paths from the body.
        if (op == "sign" && m == "POST" && seg.size() >= 3)
            return sign(r, conn, caller, decode(seg[2]), seg.size() > 3 ? objectName(rest(3)) : QString());
        if (op == "upload" && seg.value(2) == "sign" && m == "POST" && seg.size() >= 5)
            return signUpload(conn, caller, decode(seg[3]), objectName(rest(4)),
                              r.header("x-upsert").toLower() == "true");
        if (op == "info" && m == "GET" && seg.size() >= 4) {
            // The optional "authenticated" segment moves the bucket one place to the right, as it
            // does in the general form further down.
            const int at = seg[2] == "authenticated" ? 3 : 2;
            if (seg.size() < at + 2) return notFound();
            return download(r, conn, caller, {decode(seg[at]), objectName(rest(at + 1))}, true);
        }
        // A DELETE names only the bucket in its path; the objects are listed in the body.
        if (m == "DELETE" && seg.size() == 2) return remove(r, conn, caller, decode(seg[1]));
        const int at = op == "authenticated" ? 2 : 1;
        if (seg.size() < at + 2) return storageError(400, "InvalidKey", "An object path is needed");
        const Target t{decode(seg[at]), objectName(rest(at + 1))};
        if (m == "GET" || m == "HEAD") return download(r, conn, caller, t, false);
        if (m == "POST") return upload(r, conn, caller, t, r.header("x-upsert").toLower() == "true");
        // PUT replaces an existing object without being asked, while POST does so only with the
        // x-upsert header.
        if (m == "PUT") return upload(r, conn, caller, t, true);
        return storageError(405, "InvalidRequest", "Method not allowed", 405);
    } catch (const PgError& e) {
        // A lost connection is not an answer about the object, so it goes to the caller of
        // handle(), which owns the connection's fate.
        if (e.isConnectionFailure()) throw;
        return fromPg(e);
    }
}

// Finds the object's bytes in the body, checks type, cache directive and bucket rules, hashes the
// bytes, adds the row as the caller, writes a temporary file, commits and renames. The order
// matters: a refusal by the row policies comes before any temporary file is written, and the
// object's file is not touched until the row is committed.
GatewayReply StorageHandler::upload(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                    const Target& t, bool upsert) {
    // Nothing is parsed or copied of a body that cannot fit any bucket (multipart framing aside).
    const qint64 bodySize = r.bodyFile ? r.bodyFile->size : r.body.size();
    // The extra 64 KiB leaves room for multipart framing. The exact test comes later, on the size
    // of the object itself and against the bucket's limit.
    if (bodySize > defaultSizeLimit + 64 * 1024)
        return storageError(413, "Payload too large", "The object exceeded the maximum allowed size", 413);
    // A body on disk is read in pieces, never into memory whole.
    QFile bodyFile;
    Bytes data{r.body, nullptr, 0, r.body.size()};
    if (r.bodyFile) {
        bodyFile.setFileName(r.bodyFile->path);
        if (!bodyFile.open(QIODevice::ReadOnly))
            return storageError(500, "InternalError", "The object could not be stored", 500);
        data = Bytes{{}, &bodyFile, 0, bodySize};
    }
    // The body file itself becomes the object when it holds nothing but its bytes.
    bool bodyIsObject = bool(r.bodyFile);
    QByteArray contentType = r.header("content-type");
    QByteArray cacheControl = r.header("cache-control");
    if (r.contentType() == "multipart/form-data") {
        MultipartBody mp;
        const bool parsed = r.bodyFile ? MultipartBody::parse(r.header("content-type"), bodyFile, mp)
                                       : MultipartBody::parse(r.header("content-type"), r.body, mp);
        if (!parsed || !mp.file())
            return storageError(400, "InvalidRequest", "The multipart body holds no file");
        // A file inside a multipart body is only a range of it, so it must be written out to a
        // file of its own. For a body on disk just the offset and length are kept here, and the
        // bytes are read later through bodyFile.
        bodyIsObject = false;
        const MultipartBody::Part& f = *mp.file();
        data = r.bodyFile ? Bytes{{}, &bodyFile, f.offset, f.size} : Bytes{f.data, nullptr, 0, f.data.size()};
        contentType = f.contentType;
        // The form field wins over the request's own header.
        if (const auto* cc = mp.field("cacheControl")) cacheControl = cc->data.trimmed();
    }
    if (contentType.isEmpty()) contentType = "application/octet-stream";
    // A type that cleaning would change is refused, not altered, so the stored type is exactly
    // what the client sent.
    if (headerSafe(contentType) != contentType || contentType.size() > 200)
        return storageError(400, "InvalidRequest", "Invalid content type");
    if (cacheControl.isEmpty()) cacheControl = "max-age=3600";
    if (!validCacheControl(cacheControl))
        return storageError(400, "InvalidRequest", "Invalid cache control value");
    // Clients may send just a number of seconds: "3600" becomes "max-age=3600", while "no-cache"
    // stays as it is.
    bool digits = !cacheControl.isEmpty();
    for (char ch : cacheControl) digits = digits && ch >= '0' && ch <= '9';
    if (digits) cacheControl = "max-age=" + cacheControl;

    RequestTransaction tx(conn);
    const Bucket b = bucketOf(tx, t.bucket);
    if (data.size > b.sizeLimit)
        return storageError(413, "Payload too large", "The object exceeded the maximum allowed size", 413);
    // Parameters do not take part in the bucket's list: "text/plain; charset=utf-8" is looked up
    // as "text/plain". The metadata keeps the full value.
    const QByteArray mime = contentType.split(';').first().trimmed().toLower();
    if (!b.mimeTypes.isEmpty() && !b.mimeTypes.contains(QString::fromUtf8(mime)))
        return storageError(415, "invalid_mime_type",
                            "mime type " + QString::fromUtf8(mime) + " is not supported");
    // Must come before the INSERT, so that the row policies and auth.uid() see the uploader and
    // not the gateway.
    tx.becomeCaller(caller, &r);

    QCryptographicHash md5(QCryptographicHash::Md5);
    // This is a pass of its own because the hash belongs to the row's metadata, and the row is
    // inserted before the bytes are written.
    if (!data.each([&md5](const QByteArray& piece) { return md5.addData(piece), true; }))
        return storageError(500, "InternalError", "The object could not be stored", 500);
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // The quotes are stored as part of the eTag, since an ETag header needs them and objectReply()
    // sends the value as it stands.
    const QJsonObject metadata{{"eTag", "\"" + QString::fromLatin1(md5.result().toHex()) + "\""},
                               {"size", double(data.size)},
                               {"mimetype", QString::fromUtf8(contentType)},
                               {"cacheControl", QString::fromUtf8(cacheControl)},
                               {"lastModified", now},
                               {"contentLength", double(data.size)},
                               {"httpStatusCode", 200}};
    SqlParams p;
    p.add(t.bucket);
    p.add(t.name);
    p.add(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    QByteArray sql =
        "INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, auth.uid(), "
        "$3::jsonb)";
    // On a conflict the existing row keeps its id and owner, so the new bytes end up in the same
    // file. Without this clause a second upload of the name fails as a unique violation, which
    // fromPg() answers as Duplicate.
    if (upsert)
        sql +=
            " ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = EXCLUDED.metadata, updated_at = now(),"
            " last_accessed_at = now()";
    const PgResult row = tx.exec(sql + " RETURNING id", p);
    const QString id = row.text(0, 0);

    // Bytes go to a temporary file first and take the object's place only once the row is committed.
    const QString final = filePath(id);
    QDir().mkpath(QFileInfo(final).absolutePath());
    // A body that is the object is used where it lies. Otherwise the temporary file stands next to
    // its target, where a rename need not cross file systems, and its random suffix keeps two
    // uploads of one object apart.
    const QString temp =
        bodyIsObject ? r.bodyFile->path : final + ".upload-" + QUuid::createUuid().toString(QUuid::Id128);
    if (!bodyIsObject) {
        QFile f(temp);
        const bool written = f.open(QIODevice::WriteOnly) &&
                             data.each([&f](const QByteArray& piece) { return writeAll(f, piece); }) &&
                             f.flush();
        // Returning before the commit means that the new row does not take effect without its
        // bytes.
        if (!written) {
            f.remove();
            return storageError(500, "InternalError", "The object could not be stored", 500);
        }
    }
    try {
        tx.commit();
    } catch (...) {
        // Without a committed row nothing would refer to this file, so it is removed before the
        // error goes on to handle().
        QFile::remove(temp);
        throw;
    }
    // On POSIX systems this replaces an existing file in one step, which an upsert needs;
    // QFile::rename would refuse. A download that already has the old file open goes on reading
    // the old bytes.
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(final).constData()) != 0) {
        QFile::remove(temp);
        return storageError(500, "InternalError", "The object could not be stored", 500);
    }
    return GatewayReply::json(200, QJsonObject{{"Key", t.bucket + '/' + t.name}, {"Id", id}});
}

// Answers with the info JSON alone or with the object's bytes. The caller must have settled
// already that the reader may see the row, since nothing is checked here.
GatewayReply StorageHandler::objectReply(const GatewayRequest& r, const QString& objectId,
                                         const QByteArray& metadataJson, const QString& name, bool infoOnly,
                                         const QByteArray& infoJson) {
    const QJsonObject meta = QJsonDocument::fromJson(metadataJson).object();
    if (infoOnly) {
        // Starts from the row's own fields and adds the values that are otherwise buried in the
        // metadata, under the names that the info reply uses. The file is not opened for this.
        QJsonObject info = QJsonDocument::fromJson(infoJson).object();
        info.insert("size", meta.value("size"));
        info.insert("content_type", meta.value("mimetype"));
        info.insert("cache_control", meta.value("cacheControl"));
        info.insert("etag", meta.value("eTag"));
        info.insert("last_modified", meta.value("lastModified"));
        info.insert("version", objectId);
        return GatewayReply::json(200, info);
    }
    // Shared, because the reply keeps the file open and reads from it after this method has
    // returned.
    auto f = std::make_shared<QFile>(filePath(objectId));
    if (!f->open(QIODevice::ReadOnly)) return notFound();
    const qint64 size = f->size();
    // Both ends are inclusive and cover the whole file by default. For an empty file b is -1, so
    // the length b - a + 1 comes out as 0.
    qint64 a = 0, b = size - 1;
    GatewayReply reply;
    reply.status = 200;
    const QByteArray range = r.header("range");
    // Several ranges at once, or a unit other than bytes, are ignored and answered with the whole
    // file as 200, which HTTP permits.
    if (range.startsWith("bytes=") && !range.contains(',')) {
        const QList<QByteArray> ab = range.mid(6).split('-');
        bool okA = false, okB = false;
        a = ab.value(0).toLongLong(&okA);
        b = ab.value(1).toLongLong(&okB);
        if (!okA && okB) {  // the last b bytes
            // For a file of 1000 bytes, "bytes=-200" gives a = 800 and b = 999. A count larger
            // than the file starts at 0.
            a = qMax<qint64>(0, size - b);
            b = size - 1;
        } else if (okA && !okB) {
            // An open end runs to the last byte: "bytes=500-" of 1000 bytes gives 500 to 999.
            b = size - 1;
        }
        // A start at or past the end, such as "bytes=1000-" of 1000 bytes, cannot be met; the 416
        // reply carries the real size so that the client can correct itself.
        if (a > b || a >= size) {
            GatewayReply bad = GatewayReply::empty(416);
            bad.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
            return bad;
        }
        // An end past the file is cut back: "bytes=900-5000" of 1000 bytes becomes 900 to 999,
        // which is 100 bytes.
        b = qMin<qint64>(b, size - 1);
        reply.status = 206;
        reply.setHeader("Content-Range", "bytes " + QByteArray::number(a) + '-' + QByteArray::number(b) +
                                             '/' + QByteArray::number(size));
    }
    // Only the asked-for bytes are sent, read in bounded pieces as the client takes them.
    reply.file = std::move(f);
    reply.fileOffset = a;
    reply.fileLength = b - a + 1;
    // Metadata stored before it was checked is cleaned again on the way out.
    const QByteArray type = headerSafe(meta.value("mimetype").toString("application/octet-stream").toUtf8());
    const QByteArray cache = meta.value("cacheControl").toString("no-cache").toUtf8();
    // A type that was stored empty, or that cleaning left empty, is sent as plain binary.
    reply.setHeader("Content-Type", type.isEmpty() ? QByteArray("application/octet-stream") : type);
    reply.setHeader("Cache-Control", validCacheControl(cache) ? cache : QByteArray("no-cache"));
    reply.setHeader("ETag", headerSafe(meta.value("eTag").toString().toUtf8()));
    // User files never run as pages of the backend's origin.
    reply.setHeader("X-Content-Type-Options", "nosniff");
    // Judged on the type without its parameters and in lower case, which is the form that the list
    // is written in.
    const bool active = rendersInBrowser(type.split(';').first().trimmed().toLower());
    reply.setHeader("Accept-Ranges", "bytes");
    const QDateTime modified =
        QDateTime::fromString(meta.value("lastModified").toString(), Qt::ISODateWithMs);
    // A date that does not parse leaves the header out instead of sending a made-up time.
    if (modified.isValid()) reply.setHeader("Last-Modified", httpDate(modified).toUtf8());
    // The reply is an attachment if the client asked for one, and also for types that a browser
    // would render, whether it asked or not.
    if (r.hasQuery(QStringLiteral("download")) || active) {
        QString file = r.queryValue(QStringLiteral("download"));
        // A download parameter without a value falls back to the last segment of the name:
        // "chat/pic.png" is saved as "pic.png".
        if (file.isEmpty()) file = name.section('/', -1);
        // A quote would end the quoted file name and a backslash would escape what follows, so
        // both are removed. The filename* form after it carries the percent-encoded UTF-8 name for
        // clients that understand it.
        file.remove(QChar('"')).remove(QChar('\\'));
        file.removeIf([](QChar ch) { return ch.unicode() < 0x20 || ch.unicode() == 0x7f; });
        reply.setHeader("Content-Disposition", "attachment; filename=\"" + file.toUtf8() +
                                                   "\"; filename*=UTF-8''" + QUrl::toPercentEncoding(file));
    }
    return reply;
}

GatewayReply StorageHandler::download(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                      const Target& t, bool infoOnly) {
    RequestTransaction tx(conn);
    // The result is not needed; the call is there so that an unknown bucket is reported as such
    // and not as a missing object.
    bucketOf(tx, t.bucket);
    tx.becomeCaller(caller, &r);
    return readObject(r, tx, t, infoOnly);
}

// The object's row as the transaction's role may see it, answered as its bytes or its info.
GatewayReply StorageHandler::readObject(const GatewayRequest& r, RequestTransaction& tx, const Target& t,
                                        bool infoOnly) {
    // The transaction must already have its role, which decides whether the row is found at all.
    SqlParams p;
    p.add(t.bucket);
    p.add(t.name);
    const PgResult o = tx.exec(
        "SELECT id, metadata::text, json_build_object('id', id, 'name', name, 'bucket_id', bucket_id,"
        " 'created_at', created_at, 'updated_at', updated_at, 'metadata', metadata)::text"
        " FROM storage.objects WHERE bucket_id = $1 AND name = $2",
        p);
    // The transaction ends before the file is opened, so it does not stay open while a client
    // takes its time over the bytes.
    tx.commit();
    // An object that does not exist and one that the policies hide get the same answer.
    if (o.rows() == 0) return notFound();
    return objectReply(r, o.text(0, 0), o.value(0, 1), t.name, infoOnly, o.value(0, 2));
}

// Signs one object, or each of the body's "paths" when the name is empty. An address is given out
// only for an object that the caller can see now.
GatewayReply StorageHandler::sign(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                  const QString& bucket, const QString& name) {
    const QJsonObject body = jsonBody(r);
    // The fraction is cut off and the result capped: 7200 becomes 3600, while 0.5 or a missing
    // value becomes 0 and is refused.
    const qint64 expiresIn = qMin(qint64(body.value("expiresIn").toDouble()), maxSignedSeconds);
    if (expiresIn < 1) return storageError(400, "InvalidRequest", "expiresIn must be at least 1");
    const bool batch = name.isEmpty();
    QStringList names;
    if (batch) {
        for (const auto& v : body.value("paths").toArray()) names.append(v.toString());
    } else {
        names.append(name);
    }
    RequestTransaction tx(conn);
    bucketOf(tx, bucket);
    tx.becomeCaller(caller, &r);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray out;
    for (const QString& raw : names) {
        QString n;
        // One bad name in a batch becomes an error entry and the others are still signed. The
        // reply has one entry for each path, in the order in which they were sent.
        try {
            n = objectName(raw);
        } catch (const ReplyException&) {
            out.append(QJsonObject{{"error", "Invalid key"}, {"path", raw}, {"signedURL", QJsonValue()}});
            continue;
        }
        SqlParams p;
        p.add(bucket);
        p.add(n);
        // Runs in the caller's role, so the row policies for reading decide who may pass the
        // object on.
        const bool visible =
            tx.exec("SELECT 1 FROM storage.objects WHERE bucket_id = $1 AND name = $2", p).rows() == 1;
        if (!visible) {
            out.append(
                QJsonObject{{"error", "Either the object does not exist or you do not have access to it"},
                            {"path", raw},
                            {"signedURL", QJsonValue()}});
            continue;
        }
        // The signer goes into the address so that a download can ask again whether it still may read.
        QJsonObject claims{{"url", bucket + '/' + n}, {"iat", double(now)}, {"exp", double(now + expiresIn)}};
        // A caller without a user id, such as a service key, leaves no signer in the token, and
        // signedDownload() then has nobody to ask about again.
        if (!caller.userId.isEmpty()) claims.insert("sub", caller.userId);
        const QByteArray token = Jwt::sign(claims, tokenKey(settings_));
        // Unencoded, as the JS client encodes the whole address itself.
        out.append(QJsonObject{
            {"error", QJsonValue()},
            {"path", raw},
            {"signedURL", "/object/sign/" + bucket + '/' + n + "?token=" + QString::fromUtf8(token)}});
    }
    tx.commit();
    // A batch answers 200 even if some paths failed, with the errors inside its entries. A single
    // object turns its error into a not-found reply.
    if (batch) return GatewayReply::json(200, out);
    const QJsonObject one = out.at(0).toObject();
    if (!one.value("error").isNull()) return notFound();
    return GatewayReply::json(200, QJsonObject{{"signedURL", one.value("signedURL")}});
}

// The token stands in for an API key. The file is then read in the service role, so the row
// policies do not apply here; they were consulted when the address was signed.
GatewayReply StorageHandler::signedDownload(const GatewayRequest& r, PgConnection& conn,
                                            const QString& bucket, const QString& name) {
    const Jwt::Check v = Jwt::verify(r.queryValue(QStringLiteral("token")).toUtf8(), tokenKey(settings_),
                                     QDateTime::currentSecsSinceEpoch());
    if (v.status == Jwt::Status::Expired) return storageError(400, "InvalidJWT", "jwt expired");
    if (v.status != Jwt::Status::Valid) return storageError(400, "InvalidJWT", "invalid signature");
    // The address must be the one that was signed. Only upload tokens carry "kind", so its mere
    // presence shows that the token is not for reading.
    if (v.claims.value("url").toString() != bucket + '/' + name || v.claims.contains("kind"))
        return storageError(400, "InvalidSignature", "The url and token do not match");
    RequestTransaction tx(conn);
    const Bucket b = bucketOf(tx, bucket);
    tx.becomeCaller(Caller::service(settings_), &r);
    SqlParams p;
    p.add(bucket);
    p.add(name);
    const PgResult o =
        tx.exec("SELECT id, metadata::text FROM storage.objects WHERE bucket_id = $1 AND name = $2", p);
    // A chat's files stop reaching someone who left the chat, even through an address signed before.
    const QString signer = v.claims.value("sub").toString();
    // The check applies only to this private bucket and only if the token names a signer. The
    // first segment of the object name is taken as the chat's id, so "<uuid>/photo.jpg" asks
    // whether the signer is still a member of <uuid>.
    if (o.rows() == 1 && !b.isPublic && b.id == QLatin1String("attachments") && !signer.isEmpty()) {
        SqlParams m;
        m.add(name);
        m.add(signer);
        if (!tx.exec("SELECT internal.is_member(internal.try_uuid(split_part($1, '/', 1)), "
                     "internal.try_uuid($2))",
                     m)
                 .boolean(0, 0)) {
            tx.commit();
            return notFound();
        }
    }
    tx.commit();
    if (o.rows() == 0) return notFound();
    // The info JSON is left empty because objectReply() reads it only for info requests.
    return objectReply(r, o.text(0, 0), o.value(0, 1), name, false, {});
}

// Only the bucket's existence is checked here. Whether the caller may write is decided when the
// upload arrives, since it then runs with the role and user id stored in the token.
GatewayReply StorageHandler::signUpload(PgConnection& conn, const Caller& caller, const QString& bucket,
                                        const QString& name, bool upsert) {
    RequestTransaction tx(conn);
    bucketOf(tx, bucket);
    tx.commit();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // handle() rebuilds the uploader from these claims, so a claim that is not copied here is not
    // available to the policies during the upload.
    QJsonObject who{{"role", QString::fromUtf8(caller.role)}};
    if (!caller.userId.isEmpty()) who.insert("sub", caller.userId);
    // The address is good for 7200 seconds, two hours from now. "kind" sets it apart from a
    // download address, and "upsert" fixes now whether it may overwrite.
    const QByteArray token = Jwt::sign(QJsonObject{{"url", bucket + '/' + name},
                                                   {"kind", "upload"},
                                                   {"upsert", upsert},
                                                   {"caller", who},
                                                   {"iat", double(now)},
                                                   {"exp", double(now + 7200)}},
                                       tokenKey(settings_));
    return GatewayReply::json(200, QJsonObject{{"url", "/object/upload/sign/" + bucket + '/' + name +
                                                           "?token=" + QString::fromUtf8(token)},
                                               {"token", QString::fromUtf8(token)}});
}

// Deletes the listed objects and answers with those that were really deleted. Names that do not
// exist, or that the policies keep from the caller, are simply absent from the reply.
GatewayReply StorageHandler::remove(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                    const QString& bucket) {
    const QJsonObject body = jsonBody(r);
    QStringList names;
    for (const auto& v : body.value("prefixes").toArray()) {
        try {
            names.append(objectName(v.toString()));
        } catch (const ReplyException&) {
            // A name that cannot exist matches nothing.
        }
    }
    RequestTransaction tx(conn);
    bucketOf(tx, bucket);
    tx.becomeCaller(caller, &r);
    SqlParams p;
    p.add(bucket);
    p.add(QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact));
    // The deletion sits in a CTE so that one statement both removes the rows and returns them,
    // with the id apart for the file and the JSON ready for the reply.
    const PgResult rows = tx.exec(
        "WITH d AS (DELETE FROM storage.objects WHERE bucket_id = $1"
        " AND name IN (SELECT json_array_elements_text($2::json)) RETURNING *)"
        " SELECT id, json_build_object('name', name, 'id', id, 'bucket_id', bucket_id, 'owner', owner,"
        " 'created_at', created_at, 'updated_at', updated_at, 'last_accessed_at', last_accessed_at,"
        " 'metadata', metadata)::text FROM d",
        p);
    tx.commit();
    QList<QByteArray> items;
    QStringList ids;
    for (int i = 0; i < rows.rows(); ++i) {
        ids.append(rows.text(i, 0));
        items.append(rows.value(i, 1));
    }
    // Must follow the commit: if the deletion were rolled back after the files had gone, the rows
    // would be left without bytes.
    dropFiles(conn, ids);
    // The items are already JSON text from the database, so they are joined and not parsed again;
    // no rows give "[]".
    return GatewayReply::json(200, "[" + items.join(",") + "]");
}

GatewayReply StorageHandler::copyOrMove(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                        bool move) {
    const QJsonObject body = jsonBody(r);
    const QString fromBucket = body.value("bucketId").toString();
    // Without a destination bucket the object stays in its own.
    const QString toBucket = body.value("destinationBucket").toString(fromBucket);
    const QString from = objectName(body.value("sourceKey").toString());
    const QString to = objectName(body.value("destinationKey").toString());
    RequestTransaction tx(conn);
    bucketOf(tx, fromBucket);
    bucketOf(tx, toBucket);
    tx.becomeCaller(caller, &r);
    SqlParams p;
    p.add(fromBucket);
    p.add(from);
    // A move changes only the row. The id stays the same and the file is named after it, so
    // nothing happens on disk.
    if (move) {
        p.add(toBucket);
        p.add(to);
        const PgResult moved = tx.exec(
            "UPDATE storage.objects SET bucket_id = $3, name = $4, updated_at = now()"
            " WHERE bucket_id = $1 AND name = $2 RETURNING id",
            p);
        if (moved.rows() == 0) return notFound();
        tx.commit();
        return GatewayReply::json(200, QJsonObject{{"message", "Successfully moved"}});
    }
    const PgResult src =
        tx.exec("SELECT id, metadata::text FROM storage.objects WHERE bucket_id = $1 AND name = $2", p);
    if (src.rows() == 0) return notFound();
    SqlParams ins;
    ins.add(toBucket);
    ins.add(to);
    // The metadata is taken over whole, eTag and size included, because the bytes are the same.
    ins.add(src.value(0, 1));
    const QString id = tx.exec(
                             "INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, "
                             "auth.uid(), $3::jsonb) RETURNING id",
                             ins)
                           .text(0, 0);
    const QString final = filePath(id);
    QDir().mkpath(QFileInfo(final).absolutePath());
    const QString temp = final + ".copy-" + QUuid::createUuid().toString(QUuid::Id128);
    // Copied before the commit, so a failure here returns without a committed row that has no
    // bytes.
    if (!QFile::copy(filePath(src.text(0, 0)), temp))
        return storageError(500, "InternalError", "The object could not be copied", 500);
    try {
        tx.commit();
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
    std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(final).constData());
    return GatewayReply::json(200, QJsonObject{{"Key", toBucket + '/' + to}, {"Id", id}});
}

GatewayReply StorageHandler::list(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                  const QString& bucket) {
    const QJsonObject body = jsonBody(r);
    QString prefix = body.value("prefix").toString();
    while (prefix.startsWith('/')) prefix.remove(0, 1);
    while (prefix.endsWith('/')) prefix.chop(1);
    // The closing slash makes the prefix a folder: "/docs/" becomes "docs/", which matches
    // "docs/a.txt" but not "docs2/a.txt". An empty prefix stays empty and lists the top of the
    // bucket.
    if (!prefix.isEmpty()) prefix += '/';
    // Values out of range are moved to the nearest bound without an error: a limit of 0 becomes 1
    // and one of 50000 becomes 10000.
    const int limit = qBound(1, body.value("limit").toInt(100), 10000);
    const int offset = qMax(0, body.value("offset").toInt(0));
    const QJsonObject sortBy = body.value("sortBy").toObject();
    // The sort column and direction become part of the SQL text, because a parameter cannot stand
    // for them. Only these four names and two fixed words can get there; other input falls back to
    // name, ascending.
    static const QStringList columns = {"name", "created_at", "updated_at", "last_accessed_at"};
    const QString column =
        columns.contains(sortBy.value("column").toString()) ? sortBy.value("column").toString() : "name";
    const QByteArray order =
        sortBy.value("order").toString().toLower() == QLatin1String("desc") ? "DESC" : "ASC";

    RequestTransaction tx(conn);
    bucketOf(tx, bucket);
    tx.becomeCaller(caller, &r);
    SqlParams p;
    p.add(bucket);
    p.add(prefix);
    p.add(body.value("search").toString().toLower());
    p.add(QByteArray::number(limit));
    p.add(QByteArray::number(offset));
    // With the prefix "docs/", the objects docs/a.txt, docs/img/1.png and docs/img/2.png leave the
    // rests "a.txt", "img/1.png" and "img/2.png". The first part of each is its entry, and a slash
    // in the rest marks a folder, so DISTINCT ON folds the two images into one "img" entry whose
    // id, times and metadata are null. The search text is matched against the start of an entry,
    // ignoring case. NULLS FIRST puts folders ahead when sorting by a time, and the final sort by
    // name breaks ties.
    const QByteArray sql =
        "WITH o AS (SELECT id, name, metadata, created_at, updated_at, last_accessed_at,"
        "   substr(name, length($2) + 1) AS rest FROM storage.objects WHERE bucket_id = $1 AND "
        "starts_with(name, $2)),"
        " l AS (SELECT split_part(rest, '/', 1) AS n, position('/' in rest) > 0 AS folder, o.* FROM o),"
        " g AS (SELECT DISTINCT ON (n, folder) n AS name, folder,"
        "   CASE WHEN folder THEN NULL ELSE id END AS id, CASE WHEN folder THEN NULL ELSE metadata END AS "
        "metadata,"
        "   CASE WHEN folder THEN NULL ELSE created_at END AS created_at,"
        "   CASE WHEN folder THEN NULL ELSE updated_at END AS updated_at,"
        "   CASE WHEN folder THEN NULL ELSE last_accessed_at END AS last_accessed_at"
        "   FROM l WHERE n <> '' AND starts_with(lower(n), $3) ORDER BY n, folder)"
        " SELECT coalesce(json_agg(json_build_object('name', name, 'id', id, 'updated_at', updated_at,"
        "   'created_at', created_at, 'last_accessed_at', last_accessed_at, 'metadata', metadata)), "
        "'[]')::text"
        " FROM (SELECT * FROM g ORDER BY " +
        column.toUtf8() + " " + order +
        " NULLS FIRST, name"
        "   LIMIT $4::int OFFSET $5::int) s";
    const PgResult rows = tx.exec(sql, p);
    tx.commit();
    return GatewayReply::json(200, rows.value(0, 0));
}

GatewayReply StorageHandler::buckets(const GatewayRequest& r, PgConnection& conn, const Caller& caller,
                                     const QString& id) {
    // The transaction is given the caller from the start, without a bucket lookup beforehand, as
    // the buckets themselves are what is asked for here.
    RequestTransaction tx(conn, caller, &r, true);
    SqlParams p;
    QByteArray sql =
        "SELECT coalesce(json_agg(json_build_object('id', id, 'name', name, 'owner', '', 'public', public,"
        " 'file_size_limit', file_size_limit, 'allowed_mime_types', allowed_mime_types,"
        " 'created_at', created_at, 'updated_at', updated_at) ORDER BY id), '[]')::text FROM storage.buckets";
    if (!id.isEmpty()) {
        p.add(id);
        sql += " WHERE id = $1";
    }
    const PgResult rows = tx.exec(sql, p);
    tx.commit();
    if (id.isEmpty()) return GatewayReply::json(200, rows.value(0, 0));
    // The query returns an array even for one id, so its first element is unwrapped for the reply,
    // and an empty array means that no such bucket was found.
    const QJsonArray all = QJsonDocument::fromJson(rows.value(0, 0)).array();
    if (all.isEmpty()) return storageError(404, "Bucket not found", "Bucket not found");
    return GatewayReply::json(200, all.at(0).toObject());
}
