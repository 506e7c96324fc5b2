// Events with their answers, personal reminders and scheduled messages of ChatService.
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <deque>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/e2ee_service.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/table_stream.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kEventId = QStringLiteral("event_id");
const QString kTitle = QStringLiteral("title");
const QString kDescription = QStringLiteral("description");
const QString kLocation = QStringLiteral("location");
const QString kCreatedBy = QStringLiteral("created_by");
const QString kNote = QStringLiteral("note");
const QString kEvents = QStringLiteral("events");
const QString kRsvps = QStringLiteral("event_rsvps");
const QString kReminders = QStringLiteral("reminders");
const QString kScheduled = QStringLiteral("scheduled_messages");
const QString kCreateEvent = QStringLiteral("create_event");
const QString kCancelEvent = QStringLiteral("cancel_event");
const QString kLinkEventMessage = QStringLiteral("link_event_message");
// Keeps event payloads apart from message payloads in the shared cache: an event is stored as
// "ev:" plus its id, a scheduled message under its bare id.
const QString kEventCachePrefix = QStringLiteral("ev:");
const QString kSealedTitle = QStringLiteral("·");

TableQuery table(const QString& name) {
    return BackendClient::instance().from(name);
}

QJsonValue utc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Missing and empty texts both become JSON null, so an empty id is not stored as if it referred to
// something.
QJsonValue orNull(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// The mark is added after the cut, so a shortened note is one character longer than
// kReminderNoteMax. A note of exactly that length passes unchanged.
QString cutNote(const QString& note) {
    if (note.size() <= ChatService::kReminderNoteMax) return note;
    return note.left(ChatService::kReminderNoteMax) + QStringLiteral("…");
}

// State of one listener, shared by its callbacks and its drain. The queue keeps lists in order of
// arrival, draining keeps a second drain from starting, and alive is cleared on cancel to stop
// further output.
struct EventsPump {
    std::deque<QList<QJsonObject>> queue;
    bool draining = false;
    bool alive = true;
    Sink<QList<ChatEvent>> sink;
    QString chatId;
    Subscription rows;
};

// Emissions are opened strictly in turn, so a later list never overtakes an earlier one.
QCoro::Task<> drainEvents(std::shared_ptr<EventsPump> pump) {
    // Set before the first suspension. A QCoro task starts running when it is called, so the
    // listener sees the flag as soon as the launch returns and starts no second drain.
    pump->draining = true;
    while (pump->alive && !pump->queue.empty()) {
        // Taken off the queue before the await, since the listener can append to the queue while
        // this list is being decrypted.
        QList<QJsonObject> rows = std::move(pump->queue.front());
        pump->queue.pop_front();
        try {
            const QList<ChatEvent> events = co_await ChatService::instance()._openEvents(pump->chatId, rows);
            // Checked again because the subscription can be cancelled during the await; nothing
            // may reach the sink after that.
            if (pump->alive && pump->sink.onData) pump->sink.onData(events);
        } catch (...) {
            // A list that fails is reported and the loop goes on with the next, so one error does
            // not end the stream.
            if (pump->alive && pump->sink.onError) pump->sink.onError(std::current_exception());
        }
    }
    // No suspension lies between finding the queue empty and this line, so no list can arrive in
    // between and be left without a drain.
    pump->draining = false;
}

}  // namespace

// Creates an event as readable fields or, if _encryptedTarget returns a chat, sealed. The sealed
// path is a chain: encrypt, create the event, remember its payload, send a card that names the
// event and link the two.
QCoro::Task<> ChatService::createEvent(QString chatId, QString title, QDateTime start,
                                       std::optional<QDateTime> end, QString place, QString description,
                                       bool isCall, bool video) {
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    // An event without an end sends an explicit null, so p_ends is present in both forms of the
    // call.
    const QJsonValue ends = end ? utc(*end) : QJsonValue(QJsonValue::Null);
    if (!target) {
        const QJsonObject args{{QStringLiteral("p_chat"), chatId},
                               {QStringLiteral("p_title"), title.trimmed()},
                               {QStringLiteral("p_starts"), utc(start)},
                               {QStringLiteral("p_ends"), ends},
                               {QStringLiteral("p_location"), place.trimmed()},
                               {QStringLiteral("p_description"), description.trimmed()},
                               {QStringLiteral("p_is_call"), isCall},
                               {QStringLiteral("p_video"), video}};
        co_await BackendClient::instance().rpc(kCreateEvent, args);
        co_return;
    }

    auto& e2ee = E2eeService::instance();
    // Only the title, description and place are sealed. The times and call flags go as ordinary
    // arguments, and _openEvents leaves them as the row has them.
    const QJsonObject payload{
        {kTitle, title.trimmed()}, {kDescription, description.trimmed()}, {kLocation, place.trimmed()}};
    const QString cipher = co_await e2ee.encryptPayload(*target, payload);
    // Nothing readable goes with a sealed event: the title is a placeholder, place and text stay out.
    const QJsonObject args{
        {QStringLiteral("p_chat"), chatId},       {QStringLiteral("p_title"), kSealedTitle},
        {QStringLiteral("p_starts"), utc(start)}, {QStringLiteral("p_ends"), ends},
        {QStringLiteral("p_is_call"), isCall},    {QStringLiteral("p_video"), video},
        {QStringLiteral("p_cipher"), cipher}};
    const QJsonValue reply = co_await BackendClient::instance().rpc(kCreateEvent, args);
    // The id is needed for the cache key, the card's meta and the link, so without it the sealed
    // path cannot go on. The plain path needs no id and ignores its reply.
    if (!reply.isString()) throw std::runtime_error("create_event returned no event id");
    const QString eventId = reply.toString();
    const QString eventKey = kEventCachePrefix + eventId;
    // Stored under the key _openEvents passes to _decrypt, so the payload of the user's own event
    // is held under the id used to open it.
    co_await e2ee.rememberSent(eventKey, payload);

    // The chat's card of the event: a sealed message whose payload carries the title and the link.
    SealedSend card;
    card.body = title.trimmed();
    // The card carries the event's id, which is why the event has to be created before the card is
    // sent.
    card.meta = QJsonObject{{kEventId, eventId}};
    auto sending = _sendEncrypted(*target, QStringLiteral("event"), std::move(card));
    const QString messageId = co_await std::move(sending);
    try {
        // The link needs both ids, so it can only come last, once the card's message exists.
        const QJsonObject link{{QStringLiteral("p_event"), eventId},
                               {QStringLiteral("p_message"), messageId}};
        co_await BackendClient::instance().rpc(kLinkEventMessage, link);
    } catch (...) {
        // The event stands without its link; the card still names it through its meta.
    }
}

QCoro::Task<> ChatService::cancelEvent(QString eventId) {
    const QJsonObject args{{QStringLiteral("p_event"), eventId}};
    co_await BackendClient::instance().rpc(kCancelEvent, args);
}

// No status withdraws the answer by deleting the row; a status writes it. The chat id is stored
// with each answer because rsvpsStream filters on that column.
QCoro::Task<> ChatService::rsvp(ChatEvent event, std::optional<QString> status) {
    const QString me = myId();
    if (!status) {
        auto withdraw = table(kRsvps).remove().eq(kEventId, event.id()).eq(kUserId, me);
        co_await withdraw.execute();
        co_return;
    }
    const QJsonObject row{{kEventId, event.id()},
                          {kChatId, event.chatId()},
                          {kUserId, me},
                          {QStringLiteral("status"), *status},
                          {QStringLiteral("updated_at"), utc(clock->now())}};
    auto answer = table(kRsvps).upsert(row);
    co_await answer.execute();
}

// Turns raw rows into events in the same order. Plain rows pass unchanged; sealed rows get their
// readable fields from the decrypted payload. A row that cannot be opened stays in the list under
// kSealedEventTitle, so its date is not lost.
QCoro::Task<QList<ChatEvent>> ChatService::_openEvents(QString chatId, QList<QJsonObject> rows) {
    QList<ChatEvent> out;
    out.reserve(rows.size());
    std::optional<ChatSummary> chat;
    auto& e2ee = E2eeService::instance();
    // Each row is a copy on purpose: the decrypted fields are written into it before the model is
    // built.
    for (QJsonObject row : rows) {
        const QJsonValue cipher = row.value(kCipher);
        if (cipher.isString() && !cipher.toString().isEmpty()) {
            // The chat is looked up only when a sealed row appears, and one success serves the
            // remaining rows. After a failure the next sealed row tries again.
            if (!chat) {
                try {
                    chat = co_await _chatById(chatId);
                } catch (...) {
                    chat.reset();
                }
            }
            std::optional<QJsonObject> payload;
            if (chat) {
                const QString sender = row.value(kCreatedBy).toString();
                const std::optional<QString> text = cipher.toString();
                const QString cacheId = kEventCachePrefix + row.value(kId).toString();
                // Events are cached under their id without an edit time, so none is given to
                // _decrypt.
                const std::optional<QDateTime> noEdit;
                payload = co_await e2ee._decrypt(*chat, sender, text, cacheId, noEdit);
            }
            // All three fields are overwritten even when decryption failed. The stored title of a
            // sealed event is only the placeholder sent by createEvent and should not be shown.
            row.insert(kTitle, payload ? payload->value(kTitle).toString() : kSealedEventTitle);
            row.insert(kDescription, payload ? payload->value(kDescription).toString() : QString());
            row.insert(kLocation, payload ? payload->value(kLocation).toString() : QString());
        }
        out.append(ChatEvent::fromMap(row));
    }
    co_return out;
}

// The live rows need asynchronous decryption, which a plain map cannot do, so each listener gets a
// pump that opens the lists one at a time and passes them on.
Stream<QList<ChatEvent>> ChatService::eventsStream(const QString& chatId) {
    TableWatch watch;
    watch.table = kEvents;
    watch.keyColumns = {kId};
    watch.filterColumn = kChatId;
    watch.filterValue = chatId;
    Stream<QList<QJsonObject>> rows = liveTable(BackendClient::instance(), std::move(watch));
    return Stream<QList<ChatEvent>>([rows, chatId](Sink<QList<ChatEvent>> sink) {
        auto pump = std::make_shared<EventsPump>();
        pump->sink = std::move(sink);
        pump->chatId = chatId;
        // The pump owns the subscription and the subscription owns these callbacks, so a strong
        // pointer in them would form a cycle that is never freed. The returned Subscription is
        // what keeps the pump alive.
        std::weak_ptr<EventsPump> weak = pump;
        pump->rows = rows.listen(
            [weak](const QList<QJsonObject>& list) {
                auto p = weak.lock();
                if (!p || !p->alive) return;
                // While a drain runs, the list only joins the queue and that drain picks it up;
                // otherwise a new one starts. The drain holds its own shared pointer, so the pump
                // outlives a cancel in mid-decryption.
                p->queue.push_back(list);
                if (!p->draining) launchDetached(drainEvents(p));
            },
            [weak](std::exception_ptr error) {
                if (auto p = weak.lock(); p && p->alive && p->sink.onError) p->sink.onError(error);
            },
            [weak] {
                if (auto p = weak.lock(); p && p->alive && p->sink.onDone) p->sink.onDone();
            });
        return Subscription([pump] {
            // Cleared before the row subscription ends, so a drain that is still waiting finds the
            // flag down when it resumes and emits nothing.
            pump->alive = false;
            pump->rows.cancel();
        });
    });
}

// Answers hold nothing sealed, so each list is converted on the spot and needs no queue as in
// eventsStream.
Stream<QList<Rsvp>> ChatService::rsvpsStream(const QString& chatId) {
    TableWatch watch;
    watch.table = kRsvps;
    // An answer is identified by event and user together; the event alone would make the answers
    // of different people look like one row.
    watch.keyColumns = {kEventId, kUserId};
    watch.filterColumn = kChatId;
    watch.filterValue = chatId;
    return liveTable(BackendClient::instance(), std::move(watch)).map([](const QList<QJsonObject>& rows) {
        QList<Rsvp> out;
        out.reserve(rows.size());
        for (const QJsonObject& row : rows) out.append(Rsvp::fromMap(row));
        return out;
    });
}

// Looks in the loaded chats first and asks for the list only when none of them is of the saved
// kind. An error from that call goes to the caller; addReminder takes it as "cannot seal".
QCoro::Task<std::optional<ChatSummary>> ChatService::_savedNotesChat() {
    for (const QString& id : chatCache.keys())
        if (const ChatSummary* chat = chatCache.find(id); chat && chat->kind() == ChatKind::saved)
            co_return *chat;
    // Without a loaded list the backend is asked: a reminder must not fall back to a plain note
    // just because the chat list has not been opened yet.
    const QList<ChatSummary> all = co_await myChats();
    for (const ChatSummary& chat : all)
        if (chat.kind() == ChatKind::saved) co_return chat;
    co_return std::nullopt;
}

// Tries to seal the note for the user alone. If that fails, a readable note is stored only for a
// chat known to be unencrypted; for others the call throws. A reminder without a note is stored
// either way.
QCoro::Task<> ChatService::addReminder(QDateTime time, QString chatId, std::optional<QString> messageId,
                                       QString note) {
    // Cut before sealing, so the limit holds for sealed and readable notes alike.
    const QString text = cutNote(note);
    std::optional<QString> cipher;
    try {
        const std::optional<ChatSummary> saved = co_await _savedNotesChat();
        if (saved && co_await ensureEncryption(*saved)) {
            const QString notice =
                QStringLiteral("⏰ ") + (text.isEmpty() ? QStringLiteral("Recordatorio") : text);
            // The payload holds two forms: a notice under "t", which has words even when the note
            // is empty, and the bare note, which reminders() reads back. For the note "Pan" they
            // are "⏰ Pan" and "Pan".
            const QJsonObject payload{{QStringLiteral("t"), notice}, {kNote, text}};
            cipher = co_await E2eeService::instance().encryptForMe(payload);
        }
    } catch (...) {
        // Any failure to seal leads to the plain path, where the next block decides whether the
        // note may be stored.
        cipher.reset();
    }
    if (!cipher && !text.isEmpty()) {
        // A note about a message of an encrypted chat is never stored readable.
        bool encryptedChat = true;
        try {
            const std::optional<ChatSummary> chat = co_await _chatById(chatId);
            // A chat that cannot be found counts as encrypted: the note is refused, not stored
            // readable on a guess.
            encryptedChat = !chat || isEncrypted(*chat);
        } catch (...) {
            encryptedChat = true;
        }
        if (encryptedChat) throw UserError(kReminderNotSealedSentence);
    }
    QJsonObject row{{kChatId, chatId},
                    {QStringLiteral("message_id"), orNull(messageId)},
                    {QStringLiteral("remind_at"), utc(time)},
                    {kNote, cipher ? QString() : text}};
    if (cipher) row.insert(kCipher, *cipher);
    auto insert = table(kReminders).insert(row);
    co_await insert.execute();
}

// Sealed notes are opened with decryptForMe, the counterpart of encryptForMe in addReminder. A
// note that cannot be opened becomes empty, and the reminder is still listed with its time.
QCoro::Task<QList<Reminder>> ChatService::reminders(QString chatId) {
    const QString byTime = QStringLiteral("remind_at");
    auto read =
        table(kReminders).select(kAll).eq(kChatId, chatId).order(byTime, Order::descending, Nulls::last);
    const QJsonArray rows = co_await read.execute();
    QList<Reminder> out;
    out.reserve(rows.size());
    auto& e2ee = E2eeService::instance();
    for (const QJsonValue& value : rows) {
        QJsonObject row = value.toObject();
        const QJsonValue cipher = row.value(kCipher);
        if (cipher.isString() && !cipher.toString().isEmpty()) {
            const std::optional<QString> sealed = cipher.toString();
            const std::optional<QJsonObject> opened = co_await e2ee.decryptForMe(sealed);
            row.insert(kNote, opened ? opened->value(kNote).toString() : QString());
        }
        out.append(Reminder::fromMap(row));
    }
    co_return out;
}

QCoro::Task<> ChatService::deleteReminder(QString reminderId) {
    auto remove = table(kReminders).remove().eq(kId, reminderId);
    co_await remove.execute();
}

// Stores the text readable in body or sealed in cipher, never both. scheduled() relies on this: a
// missing body next to a cipher marks a sealed row.
QCoro::Task<> ChatService::scheduleText(QString chatId, QString text, QDateTime sendAt,
                                        std::optional<QString> replyTo) {
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    QJsonObject row{
        {kChatId, chatId}, {QStringLiteral("sender_id"), myId()}, {QStringLiteral("send_at"), utc(sendAt)}};
    // An empty reply id is treated like none: the column is left out of the row.
    if (replyTo && !replyTo->isEmpty()) row.insert(QStringLiteral("reply_to"), *replyTo);
    if (!target) {
        row.insert(kBody, text);
        auto insert = table(kScheduled).insert(row);
        co_await insert.execute();
        co_return;
    }
    auto& e2ee = E2eeService::instance();
    const QJsonObject payload{{QStringLiteral("t"), text}};
    const QString cipher = co_await e2ee.encryptPayload(*target, payload);
    row.insert(kCipher, cipher);
    // The new id is requested with the insert, since the text can be remembered only under the id
    // the backend gave.
    auto insert = table(kScheduled).insert(row).select(kId);
    const QJsonObject stored = co_await insert.single();
    // The delivered message keeps this id, so the text stays readable here after delivery too.
    const QString scheduledId = stored.value(kId).toString();
    co_await e2ee.rememberSent(scheduledId, payload);
}

// Sealed texts are not decrypted here but taken from the device's cache, where scheduleText put
// them. A row with no remembered text, such as one scheduled on another device, shows
// kSealedScheduledText.
QCoro::Task<QList<ScheduledMessage>> ChatService::scheduled(QString chatId) {
    const QString byTime = QStringLiteral("send_at");
    auto read =
        table(kScheduled).select(kAll).eq(kChatId, chatId).order(byTime, Order::descending, Nulls::last);
    const QJsonArray rows = co_await read.execute();
    QList<ScheduledMessage> out;
    out.reserve(rows.size());
    auto& e2ee = E2eeService::instance();
    // The rows are scanned first so that a list with only plain messages does not load the
    // identity.
    const bool anySealed = std::any_of(
        rows.begin(), rows.end(), [](const QJsonValue& r) { return r.toObject().value(kCipher).isString(); });
    // The remembered texts live in the cache the identity step loads.
    if (anySealed) co_await e2ee.ensureIdentity();
    for (const QJsonValue& value : rows) {
        QJsonObject row = value.toObject();
        const QJsonValue body = row.value(kBody);
        const QJsonValue cipher = row.value(kCipher);
        // Only a row with no body at all is filled in. An empty but present body is a plain
        // message and stays as it is.
        if ((body.isNull() || body.isUndefined()) && cipher.isString()) {
            const std::optional<QJsonObject> kept = e2ee.cached(row.value(kId).toString());
            row.insert(kBody, kept ? kept->value(QStringLiteral("t")).toString() : kSealedScheduledText);
        }
        out.append(ScheduledMessage::fromMap(row));
    }
    co_return out;
}

QCoro::Task<> ChatService::cancelScheduled(QString scheduledId) {
    auto remove = table(kScheduled).remove().eq(kId, scheduledId);
    co_await remove.execute();
}
