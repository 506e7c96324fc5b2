// Stories of ChatService: listing, views, picture addresses, posting and deleting.
#include <QJsonArray>
#include <QJsonObject>

#include "app/models/row_list.h"
#include "app/services/chat_service.h"
#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"

namespace {

const QString kBucket = QStringLiteral("stories");

TableQuery table(const char* name) {
    return BackendClient::instance().from(QString::fromLatin1(name));
}

// The "Z" form names the instant without depending on the device's time zone: 12:00 at +02:00
// becomes 10:00:00.000Z.
QString isoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

}  // namespace

// Returns the stories still running by this device's clock, newest first. The authors' profiles
// are loaded before returning, so the caller can show names at once.
QCoro::Task<QList<Story>> ChatService::stories() {
    auto q = table("stories")
                 .select()
                 .gt(QStringLiteral("expires_at"), isoUtc(clock->now()))
                 .order(QStringLiteral("created_at"), Order::descending, Nulls::last);
    const QJsonArray rows = co_await q.execute();
    QList<Story> out = readRows<Story>(rows);
    QStringList authors;
    for (const Story& s : out)
        if (!authors.contains(s.userId())) authors << s.userId();
    co_await ensureProfiles(authors);
    co_return out;
}

// Ids of the stories this user has opened; a row whose id is not a string is skipped.
QCoro::Task<QSet<QString>> ChatService::viewedStoryIds() {
    auto q = table("story_views").select(QStringLiteral("story_id")).eq(QStringLiteral("user_id"), myId());
    const QJsonArray rows = co_await q.execute();
    QSet<QString> ids;
    for (const QJsonValue& row : rows) {
        const QJsonValue id = row.toObject().value(QStringLiteral("story_id"));
        if (id.isString()) ids.insert(id.toString());
    }
    co_return ids;
}

// Never throws: a view that could not be saved is only logged, so it does not disturb whoever is
// watching.
QCoro::Task<> ChatService::markStoryViewed(QString storyId) {
    try {
        const QJsonObject row{{QStringLiteral("story_id"), storyId}, {QStringLiteral("user_id"), myId()}};
        // The pair of story and user identifies the view, so opening a story again does not add a
        // second row.
        auto q = table("story_views").upsert(row, {QStringLiteral("story_id,user_id"), true});
        co_await q.execute();
    } catch (...) {
        logLine(
            QStringLiteral("historias: visto no guardado: %1").arg(errorTypeName(std::current_exception())));
    }
}

// The user's own view is left out by the query, and the viewers' profiles are loaded before the
// ids are returned.
QCoro::Task<QStringList> ChatService::storyViewers(QString storyId) {
    auto q = table("story_views")
                 .select(QStringLiteral("user_id"))
                 .eq(QStringLiteral("story_id"), storyId)
                 .neq(QStringLiteral("user_id"), myId());
    const QJsonArray rows = co_await q.execute();
    QStringList ids;
    for (const QJsonValue& row : rows) {
        const QJsonValue id = row.toObject().value(QStringLiteral("user_id"));
        if (id.isString()) ids << id.toString();
    }
    co_await ensureProfiles(ids);
    co_return ids;
}

// Addresses are reused until five minutes before they lapse, so an open viewer never loads a
// picture from an address that dies under it.
QCoro::Task<QString> ChatService::storyUrl(QString path) {
    // The prefix keeps story paths apart from other keys in signedUrls.
    const QString key = QStringLiteral("stories:") + path;
    // The stored time is the end of reuse, not the end of the address itself. The entry is read
    // before any co_await, so the pointer cannot go stale in between.
    if (const auto* hit = signedUrls.find(key); hit && hit->second > clock->now()) co_return hit->first;
    const QString me = myId();
    const QUrl url =
        co_await BackendClient::instance().storage(kBucket).createSignedUrl(path, kStoryUrlLifetimeSecs);
    const QString text = url.toString();
    // The account may have changed while the address was being made. It is then still returned,
    // but not cached for whoever is signed in now.
    if (isSignedIn(me)) signedUrls.insert(key, {text, clock->now().addSecs(kStoryUrlReuseSecs)});
    co_return text;
}

QCoro::Task<> ChatService::postTextStory(QString text, QString background) {
    // No expires_at is sent although stories() filters on it, so the value has to come from the
    // backend.
    const QJsonObject row{{QStringLiteral("user_id"), myId()},
                          {QStringLiteral("kind"), QStringLiteral("text")},
                          {QStringLiteral("body"), text.trimmed()},
                          {QStringLiteral("bg"), background}};
    auto q = table("stories").insert(row);
    co_await q.execute();
}

QCoro::Task<> ChatService::postImageStory(PickedFile file, QString caption) {
    // Read once before the first wait, so the object's folder and the row name the same user.
    const QString me = myId();
    // Without a cleaner the post is refused rather than sent with its metadata.
    if (!metadataClean) throw UserError(kNoMetadataCleanerSentence);
    // A copy: the cleaner may be swapped while this one runs.
    const auto cleaner = metadataClean;
    QCoro::Task<PickedFile> cleaning = cleaner(std::move(file));
    const PickedFile cleaned = co_await std::move(cleaning);
    // The limit applies to the cleaned picture, the one that is uploaded.
    if (cleaned.bytes.size() > kStoryImageMaxBytes) throw UserError(kStoryImageTooBigSentence);

    const QString path =
        QStringLiteral("%1/%2_%3").arg(me).arg(clock->nowMs()).arg(safeFileName(cleaned.name));
    UploadOptions options;
    options.contentType = mimeFor(cleaned.name);
    options.cacheControl = QStringLiteral("3600");
    options.upsert = false;
    // Uploaded before the row exists, so no story is listed without its picture.
    co_await BackendClient::instance().storage(kBucket).upload(path, cleaned.bytes, options);

    const QJsonObject row{{QStringLiteral("user_id"), me},
                          {QStringLiteral("kind"), QStringLiteral("image")},
                          {QStringLiteral("media_path"), path},
                          {QStringLiteral("body"), caption.trimmed()}};
    auto q = table("stories").insert(row);
    co_await q.execute();
}

// The row goes first: if that fails, the error reaches the caller and the picture is untouched.
// Once the row is gone the story counts as deleted, and a failure with the picture is only logged.
QCoro::Task<> ChatService::deleteStory(Story story) {
    {
        auto q = table("stories").remove().eq(QStringLiteral("id"), story.id());
        co_await q.execute();
    }
    // Text stories have no picture, so the row was all there was to delete.
    if (!story.mediaPath() || story.mediaPath()->isEmpty()) co_return;
    try {
        const QStringList paths{*story.mediaPath()};
        co_await BackendClient::instance().storage(kBucket).remove(paths);
    } catch (...) {
        // The backend's cleanup job drops pictures no story refers to.
        logLine(
            QStringLiteral("historias: imagen no borrada: %1").arg(errorTypeName(std::current_exception())));
    }
}

// Quotes a text story and calls any other kind "tu foto". Story "Hola" with reply " sí " gives
// "Respuesta a la historia (“Hola”): sí".
QString ChatService::storyReplyText(const Story& story, const QString& reply) {
    const QString quote = story.kind() == QLatin1String("text")
                              ? QStringLiteral("“") + story.body().value_or(QString()) + QStringLiteral("”")
                              : QStringLiteral("tu foto");
    return QStringLiteral("Respuesta a la historia (") + quote + QStringLiteral("): ") + reply.trimmed();
}

// A reply is an ordinary message of the one-to-one chat with the author, sealed like any other.
QCoro::Task<std::optional<QString>> ChatService::replyToStory(Story story, QString reply) {
    // Checked before openDirect, so a blank reply does not open a chat.
    if (reply.trimmed().isEmpty()) co_return std::nullopt;
    const QString chatId = co_await openDirect(story.userId());
    const QString kind = QStringLiteral("text");
    const QString text = storyReplyText(story, reply);
    const QJsonObject noMeta;
    // The quote inside the text is the only link to the story; the message carries no meta and no
    // reply target.
    co_await _sendShared(chatId, kind, text, noMeta);
    // Returns the chat, not the new message, so the caller can go to the conversation.
    co_return chatId;
}
