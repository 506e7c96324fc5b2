// Sending of ChatService: text, files, notes, stickers, contacts, buzzes and forwards, in plain
// (chats with a bot) or sealed, and the one insert every send goes through.
#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/diag_http_client.h"
#include "app/services/e2ee_service.h"
#include "app/services/metadata_scrubber.h"
#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/log/log_sink.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kSenderChat = QStringLiteral("sender_id,chat_id");
// forward() reads these columns back from the stored row to learn which chat it belongs to,
// whether it is sealed and whether it was view-once.
const QString kSourceColumns = QStringLiteral("chat_id,cipher,view_once");
// The row of a sealed attachment shows this fixed name and the fixed type below; the real name and
// type travel inside the encrypted payload.
const QString kSealedName = QStringLiteral("cifrado.bin");
const QString kSealedMime = QStringLiteral("application/octet-stream");
const QString kUniqueViolation = QStringLiteral("23505");
// The first try counts, so a lost answer is followed by at most two more inserts.
constexpr int kInsertAttempts = 3;

// Ids are made here and not left to the database: repeating an insert with the same id collides
// with the stored row instead of adding a second message.
QString newMessageId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A caller's extension never adds a folder or a second dot to an object name.
QString cleanExtension(const QString& extension) {
    // Lower case comes first because the filter keeps only a-z and 0-9. "M4A" gives "m4a",
    // "tar.gz" gives "targz", and ".." leaves nothing, so it becomes "bin".
    QString out = extension.toLower();
    out.remove(QRegularExpression(QStringLiteral("[^a-z0-9]")));
    out = out.left(10);
    return out.isEmpty() ? QStringLiteral("bin") : out;
}

// A path without a slash comes back whole.
QString lastSegment(const QString& path) {
    return path.section(QLatin1Char('/'), -1);
}

// A caption made only of spaces counts as no caption, so the plain row stores null and the sealed
// payload gets no text.
std::optional<QString> trimmedCaption(const std::optional<QString>& caption) {
    if (!caption) return std::nullopt;
    const QString t = caption->trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

// Gives an explicit JSON null for a missing value, so the column is still named in the insert.
QJsonValue orNull(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Holds only what every message row shares. The caller must still add the id before
// _insertMessage, which looks the row up by it after a collision.
QJsonObject baseRow(const QString& chatId, const QString& senderId, const QString& kind) {
    return {{QStringLiteral("chat_id"), chatId},
            {QStringLiteral("sender_id"), senderId},
            {QStringLiteral("kind"), kind}};
}

// A missing or empty id leaves the column out altogether, so an empty string is never sent as a
// reference.
void addReply(QJsonObject& row, const std::optional<QString>& replyTo) {
    if (replyTo && !replyTo->isEmpty()) row.insert(QStringLiteral("reply_to"), *replyTo);
}

// The answer may be lost while the request itself went through.
bool isLostAnswer(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& e) {
        return e.isNetworkFailure();
    } catch (const UserError& e) {
        // The sentence itself is the mark here, so the test holds only while the error is thrown
        // with exactly this constant.
        return e.sentence() == DiagHttpClient::kNoAnswerSentence;
    } catch (...) {
        // Any other error counts as a real answer, and the insert is not repeated.
        return false;
    }
}

bool isUniqueViolation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& e) {
        return e.code() == kUniqueViolation;
    } catch (...) {
        return false;
    }
}

// Everything is taken by value because the coroutine can suspend, and references to a caller's
// temporaries could dangle by the time it resumes.
QCoro::Task<> upload(QString path, QByteArray bytes, QString mime, ChatService::UploadProgress progress) {
    UploadOptions options;
    options.contentType = mime;
    options.cacheControl = QStringLiteral("3600");
    // Object names are built from a millisecond clock, so two sends could pick the same one; the
    // later upload must not replace the earlier object.
    options.upsert = false;
    options.onProgress = std::move(progress);
    co_await BackendClient::instance().storage(kAttachments).upload(path, std::move(bytes), options);
}

// Only builds the error; the caller throws it. A nameless file is called "El archivo" so the
// sentence still has a subject.
UserError tooBig(const QString& name) {
    return UserError((name.isEmpty() ? QStringLiteral("El archivo") : name) + ChatService::kTooBigTail);
}

// Compares in lower case only, so it must get the result of cleanExtension: a raw "WAV" would be
// labelled audio/mp4.
QString voiceMime(const QString& extension) {
    return extension == QLatin1String("wav") ? QStringLiteral("audio/wav") : QStringLiteral("audio/mp4");
}

QString videoNoteMime(const QString& extension) {
    return extension == QLatin1String("mov") ? QStringLiteral("video/quicktime")
                                             : QStringLiteral("video/mp4");
}

}  // namespace

// Inserts the row and repeats only when the answer was lost, always with the same id. Say attempt
// 1 stores the row but its answer is lost: attempt 2 then fails with a unique violation, the
// lookup finds our own row, and the send counts as done. The row must already hold id, sender_id
// and chat_id.
QCoro::Task<> ChatService::_insertMessage(QJsonObject row) {
    const QString id = row.value(kId).toString();
    const QString me = row.value(QStringLiteral("sender_id")).toString();
    const QString chatId = row.value(QStringLiteral("chat_id")).toString();
    for (int attempt = 1;; ++attempt) {
        // The error is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the lookup below has to wait for the backend.
        std::exception_ptr failure;
        try {
            // The row is passed without a move, since the next attempt needs it intact.
            auto q = BackendClient::instance().from(kMessages).insert(row);
            co_await q.execute();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (isUniqueViolation(failure)) {
            // An earlier attempt whose answer was lost stored the row: the send went through.
            auto q = BackendClient::instance().from(kMessages).select(kSenderChat).eq(kId, id).limit(1);
            // If this lookup itself fails, its own error reaches the caller and no further attempt
            // is made.
            const std::optional<QJsonObject> stored = co_await q.maybeSingle();
            if (stored && stored->value(QStringLiteral("sender_id")).toString() == me &&
                stored->value(QStringLiteral("chat_id")).toString() == chatId)
                co_return;
            // The id belongs to a row of another sender or chat, or no row can be seen under it,
            // so the collision is a true failure.
            std::rethrow_exception(failure);
        }
        if (attempt >= kInsertAttempts || !isLostAnswer(failure)) std::rethrow_exception(failure);
    }
}

// Seals and sends one message: the file is encrypted and uploaded first, then the payload with the
// file's key is encrypted for the chat, and the row goes in last. That order keeps a row from
// appearing before the object it points to. Returns the new message id.
QCoro::Task<QString> ChatService::_sendEncrypted(ChatSummary chat, QString kind, SealedSend content) {
    const QString me = myId();
    auto& e2ee = E2eeService::instance();
    std::optional<QString> path;
    qint64 sealedSize = 0;
    QString fileKey;
    qint64 plainSize = 0;
    if (content.fileBytes) {
        plainSize = content.fileBytes->size();
        // Checked on the plain size and before any encryption, so an oversized file costs neither
        // sealing nor upload.
        if (plainSize > kSealedFileMaxBytes) throw tooBig(content.fileName);
        auto sealing = e2ee.encryptBytes(std::move(*content.fileBytes));
        auto [blob, key] = co_await std::move(sealing);
        // Moving the bytes out leaves the optional engaged; the reset empties it, so from here on
        // path alone tells whether there is a file.
        content.fileBytes.reset();
        fileKey = key;
        sealedSize = blob.size();
        // The object name gives away only the chat and the time. Chat "c1" at 1700000000000 gives
        // "c1/1700000000000_cifrado.bin".
        path = QStringLiteral("%1/%2_cifrado.bin").arg(chat.id()).arg(clock->nowMs());
        auto uploading = upload(*path, std::move(blob), kSealedMime, content.progress);
        co_await std::move(uploading);
    }

    // Keys are added only for what exists, so a sticker has no "t" and a plain text no "x". These
    // short names are the format of messages already stored; changing one would make old payloads
    // unreadable to code that looks for the new name.
    QJsonObject payload;
    if (content.body && !content.body->isEmpty()) payload.insert(QStringLiteral("t"), *content.body);
    if (!content.meta.isEmpty()) payload.insert(QStringLiteral("x"), content.meta);
    if (content.forwardedFrom) payload.insert(QStringLiteral("f"), *content.forwardedFrom);
    if (path) {
        payload.insert(QStringLiteral("n"), content.fileName);
        payload.insert(QStringLiteral("m"), content.fileMime);
        // The plain size goes here, while the row gets the size of the encrypted blob; the two
        // need not be equal.
        payload.insert(QStringLiteral("s"), plainSize);
        // The key is known only through this payload, so whoever cannot decrypt the payload cannot
        // open the uploaded object either.
        payload.insert(QStringLiteral("k"), fileKey);
    }
    auto sealing = e2ee.encryptPayload(chat, payload);
    const QString cipher = co_await std::move(sealing);

    // The id is needed before the insert, because the local copy of the content is stored under
    // it.
    const QString id = newMessageId();
    QJsonObject row = baseRow(chat.id(), me, kind);
    // Chat, sender, kind, reply target and the view-once mark stay readable in the row; text,
    // meta, file details and the forward's origin do not.
    row.insert(kId, id);
    row.insert(QStringLiteral("cipher"), cipher);
    if (path) {
        row.insert(QStringLiteral("attachment_path"), *path);
        row.insert(QStringLiteral("attachment_name"), kSealedName);
        row.insert(QStringLiteral("attachment_size"), sealedSize);
        row.insert(QStringLiteral("attachment_mime"), kSealedMime);
    }
    addReply(row, content.replyTo);
    if (content.viewOnce) row.insert(QStringLiteral("view_once"), true);

    // Cached first, so the row is readable here the moment it exists; a failure here must not
    // make the user send twice.
    bool remembered = false;
    try {
        auto remembering = e2ee.rememberSent(id, payload);
        co_await std::move(remembering);
        remembered = true;
    } catch (...) {
        logLine(QStringLiteral("enviado: no se guardó el contenido (") +
                errorMessage(std::current_exception()) + QStringLiteral(")"));
    }
    auto inserting = _insertMessage(row);
    co_await std::move(inserting);
    // Second chance for the local copy, after the row is stored. A failure now is only logged:
    // throwing would report a sent message as failed.
    if (!remembered) {
        try {
            auto remembering = e2ee.rememberSent(id, payload);
            co_await std::move(remembering);
        } catch (...) {
            logLine(QStringLiteral("enviado: no se guardó el contenido (") +
                    errorMessage(std::current_exception()) + QStringLiteral(")"));
        }
    }
    co_return id;
}

// Finds out whether the chat is sealed and hands the result on. The plain or sealed choice itself
// is made in _insertShared.
QCoro::Task<QString> ChatService::_sendShared(QString chatId, QString kind, QString body, QJsonObject meta) {
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    auto inserting = _insertShared(target, chatId, kind, body, meta);
    co_return co_await std::move(inserting);
}

// Takes the target already resolved, so a caller that has looked it up need not do it again. An
// empty target means the chat takes plain rows, and then body and meta are written as columns.
QCoro::Task<QString> ChatService::_insertShared(std::optional<ChatSummary> target, QString chatId,
                                                QString kind, QString body, QJsonObject meta) {
    if (target) {
        // Everything the user wrote travels inside the cipher text; the row shows only the kind.
        SealedSend content;
        // An empty body stays unset here and gets no column in the plain branch below, so both
        // forms treat it as absent.
        if (!body.isEmpty()) content.body = body;
        content.meta = meta;
        auto sending = _sendEncrypted(*target, kind, std::move(content));
        co_return co_await std::move(sending);
    }
    const QString id = newMessageId();
    QJsonObject row = baseRow(chatId, myId(), kind);
    row.insert(kId, id);
    if (!body.isEmpty()) row.insert(QStringLiteral("body"), body);
    if (!meta.isEmpty()) row.insert(QStringLiteral("meta"), meta);
    auto inserting = _insertMessage(row);
    co_await std::move(inserting);
    co_return id;
}

// The text goes out as given, with no trimming. _encryptedTarget decides the form: a summary means
// the text is sealed for that chat, none means a plain row.
QCoro::Task<QString> ChatService::sendText(QString chatId, QString text, std::optional<QString> replyTo) {
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    const QString kind = QStringLiteral("text");
    if (target) {
        SealedSend content;
        content.body = text;
        content.replyTo = replyTo;
        co_return co_await _sendEncrypted(*target, kind, std::move(content));
    }
    const QString id = newMessageId();
    QJsonObject row = baseRow(chatId, myId(), kind);
    row.insert(kId, id);
    row.insert(QStringLiteral("body"), text);
    addReply(row, replyTo);
    co_await _insertMessage(row);
    co_return id;
}

QCoro::Task<QString> ChatService::sendAttachment(QString chatId, PickedFile file,
                                                 std::optional<QString> caption,
                                                 std::optional<QString> replyTo, bool viewOnce,
                                                 UploadProgress progress) {
    // Metadata is removed before anything else, so the name, type, size and bytes used below all
    // come from the cleaned file.
    auto cleaning = MetadataScrubber::clean(std::move(file));
    PickedFile cleaned = co_await std::move(cleaning);
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    const QString name = cleaned.name;
    const bool picture = isImageName(name);
    const QString kind = picture ? QStringLiteral("image") : QStringLiteral("file");
    const std::optional<QString> body = trimmedCaption(caption);
    // View-once applies to pictures only: asked for on a PDF, it is dropped and the file goes out
    // as an ordinary one.
    const bool once = viewOnce && picture;
    const QString mime = mimeFor(name);
    if (target) {
        SealedSend content;
        content.body = body;
        content.fileBytes = bytesOf(cleaned);
        content.fileName = name;
        content.fileMime = mime;
        content.replyTo = replyTo;
        content.viewOnce = once;
        content.progress = std::move(progress);
        // Lets go of the picked file's own hold on the content, so it does not stay in memory
        // through encryption and upload.
        cleaned.bytes.clear();
        co_return co_await _sendEncrypted(*target, kind, std::move(content));
    }
    QByteArray bytes = bytesOf(cleaned);
    cleaned.bytes.clear();
    const qint64 size = bytes.size();
    // Measured after cleaning, since that is what gets uploaded. Sealed files have a limit of
    // their own in _sendEncrypted.
    if (size > kPlainFileMaxBytes) throw tooBig(name);
    const QString path = QStringLiteral("%1/%2_%3").arg(chatId).arg(clock->nowMs()).arg(safeFileName(name));
    // The upload ends before the row is inserted, so nobody can receive a message whose object is
    // not there yet.
    co_await upload(path, std::move(bytes), mime, std::move(progress));
    const QString id = newMessageId();
    QJsonObject row = baseRow(chatId, myId(), kind);
    row.insert(kId, id);
    row.insert(QStringLiteral("body"), orNull(body));
    row.insert(QStringLiteral("attachment_path"), path);
    row.insert(QStringLiteral("attachment_name"), name);
    row.insert(QStringLiteral("attachment_size"), size);
    row.insert(QStringLiteral("attachment_mime"), mime);
    row.insert(QStringLiteral("view_once"), once);
    addReply(row, replyTo);
    co_await _insertMessage(row);
    co_return id;
}

// The caller names the chat itself, so _encryptedTarget is not asked and there is no plain branch:
// this either goes out sealed or fails.
QCoro::Task<QString> ChatService::sendSecretText(ChatSummary chat, QString text,
                                                 std::optional<QString> replyTo) {
    SealedSend content;
    content.body = text;
    content.replyTo = replyTo;
    const QString kind = QStringLiteral("text");
    co_return co_await _sendEncrypted(std::move(chat), kind, std::move(content));
}

QCoro::Task<QString> ChatService::sendSecretAttachment(ChatSummary chat, PickedFile file,
                                                       std::optional<QString> caption,
                                                       std::optional<QString> replyTo,
                                                       UploadProgress progress) {
    // Same cleaning as in sendAttachment, but the result can only go out sealed, and there is no
    // view-once choice.
    auto cleaning = MetadataScrubber::clean(std::move(file));
    PickedFile cleaned = co_await std::move(cleaning);
    const QString kind = isImageName(cleaned.name) ? QStringLiteral("image") : QStringLiteral("file");
    SealedSend content;
    content.body = trimmedCaption(caption);
    content.fileName = cleaned.name;
    content.fileMime = mimeFor(cleaned.name);
    // The bytes must be taken before cleaned.bytes is cleared below.
    content.fileBytes = bytesOf(cleaned);
    content.replyTo = replyTo;
    content.progress = std::move(progress);
    cleaned.bytes.clear();
    co_return co_await _sendEncrypted(std::move(chat), kind, std::move(content));
}

namespace {

// The parts in which a voice note and a video note differ; sendNote does the rest the same way for
// both.
struct Note {
    QString kind;
    QString name;
    QString mime;
};

}  // namespace

// Shared path of voice and video notes. In a sealed chat the duration, name and type go into the
// payload; in a plain one they become columns, with the duration inside meta.
static QCoro::Task<QString> sendNote(ChatService* service, QString chatId, Note note, QByteArray bytes,
                                     qint64 durationMs, std::optional<QString> replyTo,
                                     ChatService::UploadProgress progress) {
    const QJsonObject meta{{QStringLiteral("duration_ms"), durationMs}};
    const std::optional<ChatSummary> target = co_await service->_encryptedTarget(chatId);
    if (target) {
        ChatService::SealedSend content;
        content.meta = meta;
        content.fileBytes = std::move(bytes);
        content.fileName = note.name;
        content.fileMime = note.mime;
        content.replyTo = replyTo;
        content.progress = std::move(progress);
        co_return co_await service->_sendEncrypted(*target, note.kind, std::move(content));
    }
    // Read before the bytes are moved into the upload, which would leave nothing to measure.
    const qint64 size = bytes.size();
    // The name already holds the time of sending, so unlike other attachments it gets no further
    // prefix.
    const QString path = chatId + QLatin1Char('/') + note.name;
    co_await upload(path, std::move(bytes), note.mime, std::move(progress));
    const QString id = newMessageId();
    QJsonObject row = baseRow(chatId, service->myId(), note.kind);
    row.insert(kId, id);
    row.insert(QStringLiteral("attachment_path"), path);
    row.insert(QStringLiteral("attachment_name"), note.name);
    row.insert(QStringLiteral("attachment_size"), size);
    row.insert(QStringLiteral("attachment_mime"), note.mime);
    row.insert(QStringLiteral("meta"), meta);
    addReply(row, replyTo);
    co_await service->_insertMessage(row);
    co_return id;
}

QCoro::Task<QString> ChatService::sendVoice(QString chatId, QByteArray bytes, qint64 durationMs,
                                            QString extension, std::optional<QString> replyTo,
                                            UploadProgress progress) {
    // Name and type both depend on the cleaned form. "WAV" at 1700000000000 gives
    // "nota_1700000000000.wav" with audio/wav, and "M4A" gives "nota_1700000000000.m4a" with
    // audio/mp4.
    const QString ext = cleanExtension(extension);
    Note note{QStringLiteral("voice"), QStringLiteral("nota_%1.%2").arg(clock->nowMs()).arg(ext),
              voiceMime(ext)};
    co_return co_await sendNote(this, std::move(chatId), std::move(note), std::move(bytes), durationMs,
                                std::move(replyTo), std::move(progress));
}

QCoro::Task<QString> ChatService::sendVideoNote(QString chatId, QByteArray bytes, qint64 durationMs,
                                                QString extension, std::optional<QString> replyTo,
                                                UploadProgress progress) {
    // Cleaned first for the same reason as in sendVoice: "MOV" must become "mov" to be labelled
    // video/quicktime.
    const QString ext = cleanExtension(extension);
    Note note{QStringLiteral("video_note"), QStringLiteral("video_%1.%2").arg(clock->nowMs()).arg(ext),
              videoNoteMime(ext)};
    co_return co_await sendNote(this, std::move(chatId), std::move(note), std::move(bytes), durationMs,
                                std::move(replyTo), std::move(progress));
}

// Sends without a file: plain as the row's body and meta, sealed as the payload's.
static QCoro::Task<QString> sendSmall(ChatService* service, QString chatId, QString kind,
                                      std::optional<QString> body, QJsonObject meta,
                                      std::optional<QString> replyTo) {
    const std::optional<ChatSummary> target = co_await service->_encryptedTarget(chatId);
    if (target) {
        ChatService::SealedSend content;
        content.body = body;
        content.meta = meta;
        content.replyTo = replyTo;
        co_return co_await service->_sendEncrypted(*target, kind, std::move(content));
    }
    const QString id = newMessageId();
    QJsonObject row = baseRow(chatId, service->myId(), kind);
    row.insert(kId, id);
    // An absent body leaves the column out, which is how a sticker's row is written.
    if (body) row.insert(QStringLiteral("body"), *body);
    if (!meta.isEmpty()) row.insert(QStringLiteral("meta"), meta);
    addReply(row, replyTo);
    co_await service->_insertMessage(row);
    co_return id;
}

QCoro::Task<QString> ChatService::sendSticker(QString chatId, Sticker sticker,
                                              std::optional<QString> replyTo) {
    // A sticker uploads nothing; the message only points to the existing picture by its path, next
    // to the sticker and pack ids.
    const QJsonObject meta{{QStringLiteral("sticker_id"), sticker.id()},
                           {QStringLiteral("pack_id"), sticker.packId()},
                           {QStringLiteral("path"), sticker.path()},
                           {QStringLiteral("animated"), sticker.animated()}};
    const QString kind = QStringLiteral("sticker");
    const std::optional<QString> noBody;
    co_return co_await sendSmall(this, std::move(chatId), kind, noBody, meta, std::move(replyTo));
}

// The contact is sent twice in one text message: as a readable line and as structured meta. A
// person shown as "Ana" with username "ana" gives "👤 Ana (@ana)"; without a username both the
// brackets and the meta field are left out.
QCoro::Task<QString> ChatService::sendContact(QString chatId, Profile person) {
    QString body = QStringLiteral("👤 ") + person.displayName();
    QJsonObject contact{{QStringLiteral("id"), person.id()}, {QStringLiteral("name"), person.displayName()}};
    if (person.username() && !person.username()->isEmpty()) {
        body += QStringLiteral(" (@") + *person.username() + QLatin1Char(')');
        contact.insert(QStringLiteral("username"), *person.username());
    }
    const QJsonObject meta{{QStringLiteral("contact"), contact}};
    const QString kind = QStringLiteral("text");
    const std::optional<QString> text = body;
    const std::optional<QString> noReply;
    co_return co_await sendSmall(this, std::move(chatId), kind, text, meta, noReply);
}

// A buzz is a text message with a fixed sentence; the meta flag is what sets it apart from the
// same words typed by hand.
QCoro::Task<QString> ChatService::sendBuzz(QString chatId) {
    const QJsonObject meta{{QStringLiteral("buzz"), true}};
    const QString kind = QStringLiteral("text");
    const std::optional<QString> text = QStringLiteral("🔔 ¡ZUMBIDO!");
    const std::optional<QString> noReply;
    co_return co_await sendSmall(this, std::move(chatId), kind, text, meta, noReply);
}

// Checks the stored source first, then takes one of two roads. If neither side is sealed, the
// backend copies the object directly; otherwise the content is fetched to this device and sent on
// from here.
QCoro::Task<QString> ChatService::forward(Message message, QString targetChatId,
                                          std::optional<QString> fileKey, UploadProgress progress) {
    // The stored row decides, not what the caller shows: a sealed or view-once row, or one of a
    // protected chat, never leaves as a plain copy.
    auto source =
        BackendClient::instance().from(kMessages).select(kSourceColumns).eq(kId, message.id()).limit(1);
    const std::optional<QJsonObject> row = co_await source.maybeSingle();
    if (!row) throw UserError(kMessageNotFoundSentence);
    if (row->value(QStringLiteral("view_once")).toBool()) throw UserError(kNoForwardViewOnceSentence);
    const QString sourceChatId = row->value(QStringLiteral("chat_id")).toString();
    const std::optional<ChatSummary> sourceChat = co_await _chatById(sourceChatId);
    if (sourceChat && sourceChat->isProtected()) throw UserError(kNoForwardProtectedSentence);
    const bool sealedRow = !row->value(QStringLiteral("cipher")).toString().isEmpty();
    // A source chat that cannot be found is treated as sealed, which rules out the direct copy
    // below.
    const bool sealedSource = sealedRow || !sourceChat || isEncrypted(*sourceChat);
    const std::optional<QString> attachment = message.attachmentPath();
    // A sealed object without its key would go out as unreadable bytes.
    if (attachment && sealedRow && !fileKey) throw UserError(kDownloadFailedSentence);

    // A message that was itself forwarded keeps its first origin: if B passes on what A wrote and
    // C forwards that, the name is still A's. Otherwise the sender's name is used, or "Usuario"
    // when no profile is found.
    std::optional<QString> name = message.forwardedFrom();
    if (!name) {
        const std::optional<Profile> author = co_await profile(message.senderId());
        if (author) name = author->displayName();
    }
    const QString forwardedFrom = name.value_or(QStringLiteral("Usuario"));
    const std::optional<ChatSummary> target = co_await _encryptedTarget(targetChatId);
    // A system notice is forwarded as ordinary text, so the copy cannot pass for a notice of the
    // target chat.
    const QString kind = message.isSystem() ? QStringLiteral("text") : message.kind();
    const QString me = myId();

    if (!target && !sealedSource) {
        std::optional<QString> path;
        // Only the last part of the old path is kept, behind a new time: "c1/1700_foto.jpg" sent
        // to "c2" at 1800 becomes "c2/1800_1700_foto.jpg".
        if (attachment) {
            // Copied in the same chat too: deleting either message removes only its own object.
            path = QStringLiteral("%1/%2_%3")
                       .arg(targetChatId)
                       .arg(clock->nowMs())
                       .arg(lastSegment(*attachment));
            co_await BackendClient::instance().storage(kAttachments).copy(*attachment, *path);
        }
        const QString id = newMessageId();
        QJsonObject out = baseRow(targetChatId, me, kind);
        out.insert(kId, id);
        out.insert(QStringLiteral("body"), orNull(message.body()));
        out.insert(QStringLiteral("attachment_path"), orNull(path));
        out.insert(QStringLiteral("attachment_name"), orNull(message.attachmentName()));
        out.insert(QStringLiteral("attachment_size"), message.attachmentSize()
                                                          ? QJsonValue(*message.attachmentSize())
                                                          : QJsonValue(QJsonValue::Null));
        out.insert(QStringLiteral("attachment_mime"), orNull(message.attachmentMime()));
        if (!message.meta().isEmpty()) out.insert(QStringLiteral("meta"), message.meta());
        out.insert(QStringLiteral("forwarded_from"), forwardedFrom);
        co_await _insertMessage(out);
        co_return id;
    }

    std::optional<QByteArray> bytes;
    // Stays empty when there is no attachment, and _sendEncrypted then skips the upload and the
    // file fields.
    if (attachment) bytes = co_await attachmentBytes(message, fileKey);
    const QString fileName = message.attachmentName().value_or(QString());
    // The name is the second source for the type, used when the message holds none.
    const QString fileMime = message.attachmentMime().value_or(mimeFor(fileName));
    if (target) {
        SealedSend content;
        content.body = message.body();
        content.meta = message.meta();
        content.fileBytes = std::move(bytes);
        content.fileName = fileName;
        content.fileMime = fileMime;
        // In a sealed chat the origin's name travels in the payload, not in the forwarded_from
        // column.
        content.forwardedFrom = forwardedFrom;
        content.progress = std::move(progress);
        co_return co_await _sendEncrypted(*target, kind, std::move(content));
    }
    const QString id = newMessageId();
    QJsonObject out = baseRow(targetChatId, me, kind);
    out.insert(kId, id);
    out.insert(QStringLiteral("body"), orNull(message.body()));
    if (bytes) {
        // A nameless attachment is called "archivo", both in the object path and in the name
        // shown.
        const QString safe = safeFileName(fileName.isEmpty() ? QStringLiteral("archivo") : fileName);
        const QString path = QStringLiteral("%1/%2_%3").arg(targetChatId).arg(clock->nowMs()).arg(safe);
        const qint64 size = bytes->size();
        co_await upload(path, std::move(*bytes), fileMime, std::move(progress));
        out.insert(QStringLiteral("attachment_path"), path);
        out.insert(QStringLiteral("attachment_name"),
                   fileName.isEmpty() ? QStringLiteral("archivo") : fileName);
        out.insert(QStringLiteral("attachment_size"), size);
        out.insert(QStringLiteral("attachment_mime"), fileMime);
    }
    if (!message.meta().isEmpty()) out.insert(QStringLiteral("meta"), message.meta());
    out.insert(QStringLiteral("forwarded_from"), forwardedFrom);
    co_await _insertMessage(out);
    co_return id;
}
