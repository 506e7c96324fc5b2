/*
 * Turns a chat row into a summary, answers what the user may do in that chat, and writes its
 * one-line preview. fromMap() gathers the columns and passes them through the constructor, which
 * enforces the rules tied to the kind. The permission checks combine kind, role and status.
 * preview() reads the last message from the row, or through the two static hooks when the chat is
 * encrypted, since the row's body isn't used as message text there.
 */
#include "app/models/chat_summary.h"

#include "app/models/message.h"
#include "app/models/plain_preview.h"
#include "app/models/row_reader.h"

// Shared by all summaries and empty until assigned; preview() checks each before calling it, so
// without them it falls back to generic labels.
ChatSummary::SealedTextHook ChatSummary::sealedTextOf;
ChatSummary::SealedFileHook ChatSummary::sealedFileOf;

ChatSummary::ChatSummary(Fields fields) : f_(std::move(fields)) {
    // Replaces whatever title was passed in, so the notes chat has the same name everywhere.
    if (f_.kind == ChatKind::saved) f_.title = QStringLiteral("Notas");
    // A secret chat counts as encrypted even if its row says otherwise.
    if (f_.kind == ChatKind::secret) f_.e2ee = true;
}

ChatSummary ChatSummary::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    Fields f;
    f.id = r.text("id");
    f.kind = chatKindFromName(r.optText("kind"));
    f.title = r.text("title", QStringLiteral("Chat"));
    f.avatarUrl = r.optText("avatar_url");
    f.otherUserId = r.optText("other_user_id");
    f.lastBody = r.optText("last_body");
    f.lastKind = r.optText("last_kind");
    f.lastAt = r.time("last_at");
    f.lastSender = r.optText("last_sender");
    f.unread = r.integer("unread", 0);
    f.muted = r.boolean("muted", false);
    f.pinned = r.boolean("pinned", false);
    f.role = r.text("role", QStringLiteral("member"));
    f.memberCount = r.integer("member_count", 1);
    f.description = r.text("description", QString());
    f.inviteCode = r.optText("invite_code");
    f.archived = r.boolean("archived", false);
    f.ttlSeconds = r.optInt("ttl_seconds");
    f.secretKeys = r.textMapOrEmpty("secret_keys");
    f.status = r.text("status", QStringLiteral("accepted"));
    f.otherStatus = r.optText("other_status");
    f.clearedAt = r.optTime("cleared_at");
    f.mutedUntil = r.optTime("muted_until");
    f.unreadMentions = r.integer("unread_mentions", 0);
    f.isProtected = r.boolean("protected", false);
    f.communityId = r.optText("community_id");
    f.publicUsername = r.optText("public_username");
    f.e2ee = r.boolean("e2ee", false);
    f.lastId = r.optText("last_id");
    f.lastDeleted = r.boolean("last_deleted", false);
    f.lastReadByOther = r.boolean("last_read_by_other", false);
    // Going through the constructor matters: it may still override the title and e2ee read above.
    return ChatSummary(std::move(f));
}

bool ChatSummary::isOneToOne() const {
    return f_.kind == ChatKind::direct || f_.kind == ChatKind::secret;
}
bool ChatSummary::isOwner() const {
    return f_.role == QLatin1String("owner");
}
bool ChatSummary::isAdmin() const {
    return isOwner() || f_.role == QLatin1String("admin");
}
bool ChatSummary::isRequest() const {
    return f_.status == QLatin1String("pending");
}

bool ChatSummary::canPost() const {
    // Comes first so that a pending request blocks posting whatever the kind or role.
    if (isRequest()) return false;
    if (f_.kind == ChatKind::channel) return isAdmin();
    return true;
}

bool ChatSummary::canPin() const {
    return isAdmin() || isOneToOne() || f_.kind == ChatKind::saved;
}
bool ChatSummary::canSetTtl() const {
    return isOneToOne() || f_.kind == ChatKind::saved || isAdmin();
}

bool ChatSummary::canProtect() const {
    switch (f_.kind) {
        case ChatKind::direct:
        case ChatKind::secret:
            return true;
        case ChatKind::group:
        case ChatKind::channel:
            return isAdmin();
        case ChatKind::saved:
            return false;
    }
    // Reached only by a value outside the enum, for which nothing is allowed.
    return false;
}

bool ChatSummary::awaitingAcceptance() const {
    // An absent status for the other user counts as not waiting; a present one other than
    // "accepted" counts as waiting.
    return isOneToOne() && f_.otherStatus && *f_.otherStatus != QLatin1String("accepted");
}

QString ChatSummary::preview(const QString& myId) const {
    if (!f_.lastKind) {
        return f_.kind == ChatKind::channel ? QStringLiteral("Canal creado")
                                            : QStringLiteral("Sin mensajes todavía");
    }
    const QString& kind = *f_.lastKind;
    const bool system = kind == QLatin1String("system");
    const bool mine = f_.lastSender && *f_.lastSender == myId;
    // System lines have no author to show, and in the notes chat the messages are the user's own,
    // so neither gets the prefix.
    const QString prefix = mine && !system && f_.kind != ChatKind::saved ? QStringLiteral("Tú: ") : QString();

    // Must come before the text is looked up, so a deleted message shows neither its body nor its
    // caption.
    if (f_.lastDeleted && !system) {
        return mine ? QStringLiteral("🚫 Eliminaste este mensaje") : QStringLiteral("🚫 Mensaje eliminado");
    }

    // System messages are read from the row even in an encrypted chat.
    const bool sealed = (f_.e2ee || f_.kind == ChatKind::secret) && !system;
    std::optional<QString> raw;
    if (sealed) {
        // raw stays empty if there is no message id or no hook; the branches below then use a
        // label without text.
        if (f_.lastId && sealedTextOf) raw = sealedTextOf(*f_.lastId);
    } else {
        raw = f_.lastBody;
    }
    const std::optional<QString> plain = raw ? std::optional(plainPreview(*raw)) : std::nullopt;
    const auto withPlain = [&plain](const QString& label, const QString& separator) {
        // Your own photo captioned "Playa" in a group gives "Tú: Foto · Playa"; without a caption
        // it is just "Tú: Foto".
        return plain && !plain->isEmpty() ? label + separator + *plain : label;
    };

    if (kind == QLatin1String("image"))
        return prefix + withPlain(QStringLiteral("Foto"), QStringLiteral(" · "));
    if (kind == QLatin1String("file")) {
        std::optional<SealedFile> file;
        // File details come only from the hook, so a file in an unencrypted chat reads "Archivo".
        if (sealed && f_.lastId && sealedFileOf) file = sealedFileOf(*f_.lastId);
        // Tested before the file name, so a video shows its label and caption and not its name.
        if (file && looksLikeVideo(file->mime, file->name)) {
            return prefix + withPlain(QStringLiteral("Vídeo"), QStringLiteral(" · "));
        }
        if (file && !file->name.isEmpty()) return prefix + QStringLiteral("📎 ") + file->name;
        return prefix + QStringLiteral("Archivo");
    }
    if (kind == QLatin1String("voice")) return prefix + QStringLiteral("Nota de voz");
    if (kind == QLatin1String("poll")) {
        return prefix + QStringLiteral("Encuesta") + (plain ? QStringLiteral(": ") + *plain : QString());
    }
    if (kind == QLatin1String("event")) {
        // Takes the row's body directly, even in an encrypted chat, and skips plainPreview().
        return prefix + QStringLiteral("📅 ") + f_.lastBody.value_or(QStringLiteral("Evento"));
    }
    if (kind == QLatin1String("location")) return prefix + QStringLiteral("📍 Ubicación");
    if (kind == QLatin1String("sticker")) return prefix + QStringLiteral("Sticker");
    if (kind == QLatin1String("video_note")) return prefix + QStringLiteral("Nota de vídeo");
    // Returned as stored, without prefix or plainPreview().
    if (system) return f_.lastBody.value_or(QString());
    if (plain) return prefix + *plain;
    // The text couldn't be obtained, so the preview says the message is encrypted. This must
    // follow the test for plain, or readable messages would show it too.
    if (sealed) return prefix + QStringLiteral("🔒 Mensaje cifrado");
    // Left for an unencrypted message of any other kind that has no body.
    return QStringLiteral("Mensaje eliminado");
}
