/*
 * Builds messages from JSON rows, classifies them by kind and attachment, and produces their
 * one-line preview. fromMap fills Fields with the row as it stands; for a sealed message,
 * withPlain then makes a copy carrying the decrypted values, and the tests and previews called on
 * that copy use them. previewText relies on the kind tests and on the order in which it asks them.
 */
#include "app/models/message.h"

#include <QJsonArray>

#include "app/models/plain_preview.h"
#include "app/models/row_reader.h"

// The mime type is matched as written, while the name is lowered first, so CLIP.MP4 counts. The
// name is still tried when the mime type says something else, such as application/octet-stream.
bool looksLikeVideo(const std::optional<QString>& mime, const std::optional<QString>& name) {
    if (mime.value_or(QString()).startsWith(QLatin1String("video/"))) return true;
    const QString lower = name.value_or(QString()).toLower();
    for (const char* ext : {".mp4", ".mov", ".webm", ".m4v", ".3gp", ".mkv"}) {
        if (lower.endsWith(QLatin1String(ext))) return true;
    }
    return false;
}

Message Message::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    Fields f;
    // The three ids and created_at have no default, so a row lacking one of them is refused.
    f.id = r.text("id");
    f.chatId = r.text("chat_id");
    f.senderId = r.text("sender_id");
    f.kind = r.text("kind", QStringLiteral("text"));
    f.body = r.optText("body");
    f.attachmentPath = r.optText("attachment_path");
    f.attachmentName = r.optText("attachment_name");
    f.attachmentSize = r.optInt64("attachment_size");
    f.attachmentMime = r.optText("attachment_mime");
    f.replyTo = r.optText("reply_to");
    f.forwardedFrom = r.optText("forwarded_from");
    f.pinned = r.boolean("pinned", false);
    f.deleted = r.boolean("deleted", false);
    f.editedAt = r.optTime("edited_at");
    f.createdAt = r.time("created_at");
    f.meta = r.objectOrEmpty("meta");
    f.viewOnce = r.boolean("view_once", false);
    f.expiresAt = r.optTime("expires_at");
    f.cipher = r.optText("cipher");
    f.views = r.integer("views", 0);
    return Message(std::move(f));
}

bool Message::hasText() const {
    // Tests the raw body, so blanks alone are not text, and a true result guarantees that body has
    // a value.
    return f_.body && !f_.body->trimmed().isEmpty();
}
bool Message::isImage() const {
    return f_.kind == QLatin1String("image") && hasAttachment();
}
bool Message::isVoice() const {
    return f_.kind == QLatin1String("voice") && hasAttachment();
}
bool Message::isFile() const {
    return f_.kind == QLatin1String("file") && hasAttachment();
}
bool Message::isVideoNote() const {
    return f_.kind == QLatin1String("video_note") && hasAttachment();
}
bool Message::isVideo() const {
    // A video is a file message too, so code that treats them differently must ask isVideo before
    // isFile.
    return isFile() && looksLikeVideo(f_.attachmentMime, f_.attachmentName);
}
bool Message::isSticker() const {
    return f_.kind == QLatin1String("sticker");
}
bool Message::isPoll() const {
    return f_.kind == QLatin1String("poll");
}
bool Message::isEvent() const {
    return f_.kind == QLatin1String("event");
}
bool Message::isLocation() const {
    return f_.kind == QLatin1String("location");
}
bool Message::isSystem() const {
    return f_.kind == QLatin1String("system");
}

bool Message::isExpired(const QDateTime& now) const {
    // Strictly later: at the exact expiry time the message is not yet expired, and without an
    // expiry time it never is.
    return f_.expiresAt && now > *f_.expiresAt;
}

qint64 Message::durationMs() const {
    return looseInteger(f_.meta.value(QLatin1String("duration_ms"))).value_or(0);
}

QStringList Message::pollOptions() const {
    QStringList out;
    const QJsonValue options = f_.meta.value(QLatin1String("options"));
    if (!options.isArray()) return out;
    // Skipped entries leave no gap: "A", null, "B" gives a list of two, with "B" at index 1.
    for (const QJsonValue& option : options.toArray()) {
        // Lists, maps and nulls are not options; everything else is shown as its text.
        if (option.isString() || option.isDouble() || option.isBool()) out.append(valueText(option));
    }
    return out;
}

bool Message::pollAnonymous() const {
    return looseBool(f_.meta.value(QLatin1String("anonymous"))).value_or(false);
}

QString Message::previewText() const {
    // Has a value exactly when body does, so *plain below is valid wherever hasText() is true.
    const std::optional<QString> plain = f_.body ? std::optional(plainPreview(*f_.body)) : std::nullopt;
    // Checked first, so text still held by a deleted message is not shown.
    if (f_.deleted) return QStringLiteral("Mensaje eliminado");
    // Must come before the general image case, which would put the caption in the preview.
    if (f_.viewOnce && isImage()) return QStringLiteral("Foto de ver una vez");
    if (isImage()) return hasText() ? QStringLiteral("Foto · ") + *plain : QStringLiteral("Foto");
    if (isVoice()) return QStringLiteral("Nota de voz");
    if (f_.kind == QLatin1String("poll")) return QStringLiteral("Encuesta: ") + plain.value_or(QString());
    if (f_.kind == QLatin1String("event"))
        return QStringLiteral("📅 ") + plain.value_or(QStringLiteral("Evento"));
    if (f_.kind == QLatin1String("location")) return QStringLiteral("📍 Ubicación");
    if (f_.kind == QLatin1String("sticker")) return QStringLiteral("Sticker");
    if (isVideoNote()) return QStringLiteral("Nota de vídeo");
    if (isVideo()) return hasText() ? QStringLiteral("Vídeo · ") + *plain : QStringLiteral("Vídeo");
    if (isFile()) return f_.attachmentName.value_or(QStringLiteral("Archivo"));
    return plain.value_or(QString());
}

Message Message::withPlain(const Plain& plain) const {
    // Works on a copy: kind, ids, cipher and attachment path stay as they were, and this message
    // is unchanged. A file message with a path whose mime arrives here as video/mp4 answers true
    // to isVideo in the copy.
    Fields f = f_;
    f.body = plain.body;
    if (plain.forwardedFrom) f.forwardedFrom = plain.forwardedFrom;
    if (plain.meta) f.meta = *plain.meta;
    if (plain.mime) f.attachmentMime = plain.mime;
    if (plain.name) f.attachmentName = plain.name;
    if (plain.size) f.attachmentSize = plain.size;
    return Message(std::move(f));
}
