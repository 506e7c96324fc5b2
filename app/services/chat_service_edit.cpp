// Editing, deleting, hiding and pinning of ChatService.
#include <QJsonObject>
#include <algorithm>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/decrypted_message_cache.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/prefs/prefs.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kRowColumns = QStringLiteral("chat_id,cipher");

// Converts before formatting, so the text ends in Z whatever zone t is in: 10:00 at +02:00 becomes
// 08:00:00.000Z.
QString isoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Re-sealing without the payload keeps only the text: fine for a plain text, a loss of the file
// key or the meta map for everyone otherwise.
bool isTextOnly(const Message& m) {
    return m.kind() == QLatin1String("text") && !m.attachmentPath() && m.meta().isEmpty();
}

}  // namespace

// Without a sealed message the text is written as a plain body, after checks on the stored row and
// its chat. With one, the decrypted payload is changed and encrypted again. Callers must pass the
// decrypted message for a sealed row; otherwise the edit is refused.
QCoro::Task<> ChatService::editMessage(QString messageId, QString text, std::optional<Message> sealed) {
    auto& backend = BackendClient::instance();
    if (!sealed) {
        // A plain body must never land on a sealed row or in a chat that is sealed now.
        auto q = backend.from(kMessages).select(kRowColumns).eq(kId, messageId).limit(1);
        const std::optional<QJsonObject> row = co_await q.maybeSingle();
        if (!row) throw UserError(kMessageNotFoundSentence);
        // A null or missing cipher reads as an empty text, so only a row that really carries one
        // is refused here.
        if (!row->value(QStringLiteral("cipher")).toString().isEmpty())
            throw UserError(kSealedNeedsContentSentence);
        const std::optional<ChatSummary> chat =
            co_await _chatById(row->value(QStringLiteral("chat_id")).toString());
        if (!chat) throw UserError(kChatNotFoundSentence);
        // Covers an old plain row in a chat that has since become encrypted: its cipher is empty,
        // yet the new text must not go out readable.
        if (isEncrypted(*chat)) throw UserError(kSealedNeedsContentSentence);
        const QJsonObject values{{QStringLiteral("body"), text},
                                 {QStringLiteral("edited_at"), isoUtc(clock->now())}};
        auto update = backend.from(kMessages).update(values).eq(kId, messageId);
        co_await update.execute();
        co_return;
    }

    const std::optional<ChatSummary> chat = co_await _chatById(sealed->chatId());
    if (!chat) throw UserError(kChatNotFoundSentence);
    auto& e2ee = E2eeService::instance();
    // The key includes the time of the last edit, so the payload found belongs to the version
    // being changed and not to an earlier one.
    const std::optional<QJsonObject> held =
        e2ee.cached(DecryptedMessageCache::cacheKey(messageId, sealed->editedAt()));
    // Without a held payload only a plain text can go on, starting from an empty object. A photo
    // would lose its file key and is refused.
    if (!held && !isTextOnly(*sealed)) throw UserError(kSealedEditUnavailableSentence);
    QJsonObject payload = held.value_or(QJsonObject());
    // Replaces the text alone; everything else in the held payload is sealed again as it was.
    payload.insert(QStringLiteral("t"), text);
    auto sealing = e2ee.encryptPayload(*chat, payload);
    const QString cipher = co_await std::move(sealing);
    // One reading of the clock serves both the row and the remembered payload. Two readings could
    // differ, and a lookup by the message's edit time would then miss the payload.
    const QDateTime now = clock->now().toUTC();
    const QJsonObject values{{QStringLiteral("cipher"), cipher}, {QStringLiteral("edited_at"), isoUtc(now)}};
    auto update = backend.from(kMessages).update(values).eq(kId, messageId);
    co_await update.execute();
    // Remembered only after the backend took the update, so a failed edit leaves no text here that
    // the stored message does not have.
    auto remembering = e2ee.rememberSent(messageId, payload, now);
    co_await std::move(remembering);
}

// The row stays and is only marked as deleted. The attachment is removed afterwards and only by
// its sender, so a failed update leaves the message with its file intact.
QCoro::Task<> ChatService::deleteMessage(Message message) {
    auto& backend = BackendClient::instance();
    const QJsonObject values{{QStringLiteral("deleted"), true}};
    auto update = backend.from(kMessages).update(values).eq(kId, message.id());
    co_await update.execute();
    if (!message.attachmentPath() || message.senderId() != myId()) co_return;
    try {
        const QStringList paths{*message.attachmentPath()};
        auto removing = backend.storage(kAttachments).remove(paths);
        co_await std::move(removing);
    } catch (...) {
        // The message is gone for everyone; a stray object costs only storage.
    }
}

QCoro::Task<> ChatService::loadHiddenMessages() {
    // hiddenIds without a value means not loaded; an empty set means loaded with nothing hidden.
    // This keeps a later call from replacing ids added since with the stored list.
    if (hiddenIds) co_return;
    const QStringList stored =
        Prefs::instance().getStringList(kHiddenMessagesPrefPrefix + myId()).value_or(QStringList());
    hiddenIds = QSet<QString>(stored.begin(), stored.end());
}

QCoro::Task<> ChatService::hideMessageForMe(QString messageId) {
    const QString key = kHiddenMessagesPrefPrefix + myId();
    // Loading first gives hiddenIds the value the lines below dereference, and makes the list
    // written back the full one, not just the new id.
    co_await loadHiddenMessages();
    if (hiddenIds->contains(messageId)) co_return;
    hiddenIds->insert(messageId);
    QStringList all(hiddenIds->begin(), hiddenIds->end());
    // A QSet has no fixed order; sorting makes the stored list the same for the same set of ids.
    std::sort(all.begin(), all.end());
    Prefs::instance().setStringList(key, all);
}

// The pin is a column of the message row itself, unlike hiding, which is kept in this device's
// preferences under the user's id.
QCoro::Task<> ChatService::setMessagePinned(QString messageId, bool pinned) {
    const QJsonObject values{{QStringLiteral("pinned"), pinned}};
    auto update = BackendClient::instance().from(kMessages).update(values).eq(kId, messageId);
    co_await update.execute();
}
