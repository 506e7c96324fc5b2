/*
 * Looks up users, changes the signed-in user's own profile and account, and uploads the profile
 * picture. Each operation is a coroutine that goes through BackendClient, and failures reach the
 * caller as exceptions except where a catch block absorbs them. The search merges local contacts
 * with a server lookup and refreshes profileCache on the way. Profile edits and picture uploads
 * end alike: they write the user's own row in profiles, then call myProfile(true), so the write
 * has to come first.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "app/services/chat_service.h"
#include "app/services/metadata_scrubber.h"
#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/backend/auth_client.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/storage_bucket.h"

namespace {

// Expects text that is already lower case: "user_7" matches, while "ab" is too short and "User_7"
// fails on its capital. The static keeps one compiled pattern for all calls.
const QRegularExpression& usernamePattern() {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{3,32}$"));
    return pattern;
}

// Drops only the first @, wherever it stands, so " @User_7 " becomes "user_7" and a lone "@"
// becomes empty.
QString normalisedQuery(const QString& query) {
    QString q = query.trimmed();
    const qsizetype at = q.indexOf(u'@');
    if (at >= 0) q.remove(at, 1);
    return q.toLower();
}

// The `error` text of a function's reply body, when it is a map that holds one.
std::optional<QString> errorOf(const QJsonValue& body) {
    if (!body.isObject()) return std::nullopt;
    const QJsonValue error = body.toObject().value(QStringLiteral("error"));
    if (error.isUndefined() || error.isNull()) return std::nullopt;
    // A JSON document can only hold an array or an object, so an error that is not text is wrapped
    // in an array first: 5 comes out as "[5]".
    return error.isString()
               ? error.toString()
               : QString::fromUtf8(QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact));
}

}  // namespace

// Contacts come first, then server matches, each in the order found. Results are keyed by profile
// id, so a user found both ways is listed once.
QCoro::Task<QList<Profile>> ChatService::searchUsers(QString query) {
    const QString q = normalisedQuery(query);
    // Every text contains the empty one, so without this exit a blank query would match all
    // contacts.
    if (q.isEmpty()) co_return QList<Profile>();
    InsertionMap<Profile> found;
    try {
        const auto pairs = co_await contacts();
        for (const auto& [contact, profile] : pairs) {
            const QString id = profile.id();
            if (nameOf(id).toLower().contains(q) || profile.displayName().toLower().contains(q) ||
                profile.username().value_or(QString()).toLower().contains(q))
                found.insert(id, profile);
        }
    } catch (...) {
        // The contacts only widen the search; the server's answer still counts.
    }
    // The server is asked only when the query could be a whole user name; "an" searches just the
    // contacts.
    if (usernamePattern().match(q).hasMatch()) {
        QJsonObject args;
        args.insert(QLatin1String("p_username"), q);
        const QJsonValue reply =
            co_await BackendClient::instance().rpc(QString::fromLatin1("find_user"), args);
        for (const QJsonValue& row : reply.toArray()) {
            Profile::Fields f = Profile::fromMap(row.toObject()).fields();
            const Profile* cached = profileCache.find(f.id);
            // The last-seen time comes from the cached profile, or stays empty, whatever the reply
            // holds. It is copied before the insert below replaces the entry that cached points
            // to.
            f.lastSeen = cached ? cached->lastSeen() : std::nullopt;
            const Profile fresh(f);
            profileCache.insert(fresh.id(), fresh);
            // A contact already found keeps its place and the profile that contacts() gave.
            if (!found.contains(fresh.id())) found.insert(fresh.id(), fresh);
        }
    }
    QList<Profile> out;
    for (const QString& id : found.keys()) out.append(*found.find(id));
    co_return out;
}

QCoro::Task<bool> ChatService::usernameAvailable(QString username) {
    QJsonObject args;
    args.insert(QLatin1String("p_username"), username);
    const QJsonValue reply =
        co_await BackendClient::instance().rpc(QString::fromLatin1("username_available"), args);
    // A reply that is not a boolean counts as taken.
    co_return reply.isBool() && reply.toBool();
}

// Only fields that are set are sent, so the others keep their stored values. A display name or bio
// that is set but blank is still written, as empty text.
QCoro::Task<> ChatService::updateProfile(ProfileUpdate update) {
    QJsonObject values;
    if (update.showLastSeen) values.insert(QStringLiteral("show_last_seen"), *update.showLastSeen);
    if (update.readReceipts) values.insert(QStringLiteral("read_receipts"), *update.readReceipts);
    if (update.displayName) values.insert(QStringLiteral("display_name"), update.displayName->trimmed());
    if (update.username) {
        // Null, not "": the unique index on user names would refuse a second blank one.
        const QString name = update.username->trimmed().toLower();
        values.insert(QStringLiteral("username"),
                      name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(name));
    }
    if (update.bio) values.insert(QStringLiteral("bio"), update.bio->trimmed());
    // With nothing set there is neither a request nor a refresh.
    if (values.isEmpty()) co_return;
    const QString me = myId();
    const QString table = QString::fromLatin1("profiles");
    const QString idColumn = QString::fromLatin1("id");
    co_await BackendClient::instance().from(table).update(values).eq(idColumn, me).execute();
    co_await myProfile(true);
}

// A failure can arrive as a BackendError or as a normal reply whose body lacks ok. Both end as a
// UserError, with the server's own text where there is one.
QCoro::Task<> ChatService::deleteAccount(QString confirmation) {
    QJsonObject request;
    request.insert(QLatin1String("confirm"), confirmation);
    const QString function = QString::fromLatin1("delete-account");
    const QJsonValue requestBody(request);
    const FunctionOptions options;
    QJsonValue body;
    std::optional<std::pair<int, QByteArray>> refused;
    try {
        // The arguments are named: GCC 12 destroys temporaries of a co_await expression twice.
        QCoro::Task<QJsonValue> call =
            BackendClient::instance().functions().invoke(function, requestBody, options);
        body = co_await call;
    } catch (const BackendError& e) {
        // A network failure keeps its type, so callers can tell it from a refusal by the server.
        if (e.isNetworkFailure()) throw;
        // Status and body are copied because e is gone once the catch block ends.
        refused = std::make_pair(e.status(), e.body());
    }
    if (refused) {
        // A body that is not JSON gives a null document, so errorOf finds nothing and the status
        // is shown instead, as in "(500)".
        const QJsonDocument doc = QJsonDocument::fromJson(refused->second);
        if (const auto error = errorOf(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue()))
            throw UserError(*error);
        throw UserError(QStringLiteral("No se pudo borrar la cuenta (%1)").arg(refused->first));
    }
    // Only a JSON true passes; 1 or "true" falls through to the errors below.
    if (body.isObject() && body.toObject().value(QStringLiteral("ok")) == QJsonValue(true)) co_return;
    if (const auto error = errorOf(body)) throw UserError(*error);
    throw UserError(QStringLiteral("No se pudo borrar la cuenta"));
}

QCoro::Task<> ChatService::attachEmail(QString email, QString password) {
    UserAttributes attributes;
    attributes.email = email.trimmed();
    // Unlike the address, the password is not trimmed, since blanks may belong to it.
    attributes.password = password;
    QCoro::Task<QJsonObject> call = BackendClient::instance().auth().updateUser(attributes);
    co_await call;
}

QCoro::Task<> ChatService::uploadAvatar(PickedFile file) {
    const QString me = myId();
    // A profile picture is always treated as one, whatever the picked name says, so its bytes are
    // cleaned and the name the user gave it never leaves the computer.
    if (!MetadataScrubber::isImage(file.name)) file.name = QStringLiteral("foto.jpg");
    auto cleaning = MetadataScrubber::clean(std::move(file));
    const PickedFile cleaned = co_await cleaning;
    // The limit applies to the cleaned bytes, and a picture of exactly kAvatarMaxBytes passes.
    if (cleaned.bytes.size() > kAvatarMaxBytes) throw UserError(kAvatarTooBigSentence);

    QString extension = extensionOf(cleaned.name);
    // The extension is taken from the cleaned name and checked again, because it decides both the
    // path and the content type.
    if (!MetadataScrubber::isImage(QStringLiteral("foto.") + extension)) extension = QStringLiteral("jpg");
    // For user "u1" at 1700000000000 ms this gives "u1/avatar_1700000000000.png". A later picture
    // gets a new address, so a cached copy of the old one is not shown in its place.
    const QString path = QStringLiteral("%1/avatar_%2.%3").arg(me).arg(clock->nowMs()).arg(extension);
    UploadOptions options;
    options.contentType = mimeFor(QStringLiteral("foto.") + extension);
    options.cacheControl = QStringLiteral("3600");
    options.upsert = true;
    const StorageBucket bucket = BackendClient::instance().storage(QStringLiteral("avatars"));
    auto uploading = bucket.upload(path, cleaned.bytes, options);
    co_await uploading;

    // The row is changed only after the upload has finished, so a failed upload leaves the old
    // picture in place.
    QJsonObject values;
    values.insert(QStringLiteral("avatar_url"), bucket.publicUrl(path).toString());
    const QString table = QString::fromLatin1("profiles");
    const QString idColumn = QString::fromLatin1("id");
    co_await BackendClient::instance().from(table).update(values).eq(idColumn, me).execute();
    co_await myProfile(true);
}
