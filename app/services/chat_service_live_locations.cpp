// Locations and live locations of ChatService. In a sealed chat the live row carries the place
// only as a cipher text under the message's own live key, which travels inside the sealed message.
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/e2ee_service.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/table_stream.h"
#include "platform/log/log_sink.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kLiveLocations = QStringLiteral("live_locations");
const QString kLat = QStringLiteral("lat");
const QString kLng = QStringLiteral("lng");
const QString kAccuracy = QStringLiteral("accuracy");
const QString kLiveUntil = QStringLiteral("live_until");
const QString kUpdatedAt = QStringLiteral("updated_at");
const QString kLiveRowColumns = QStringLiteral("chat_id,cipher");

TableQuery liveRows() {
    return BackendClient::instance().from(kLiveLocations);
}

// Converting to UTC first makes times from different zones comparable: 14:00 at +02:00 is written
// as 12:00:00.000Z.
QString isoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// These three keys are the whole content that gets sealed, and openRows copies the same three back
// into the row, so both sides must change together.
QJsonObject place(double lat, double lng, double accuracy) {
    return QJsonObject{{kLat, lat}, {kLng, lng}, {kAccuracy, accuracy}};
}

// Emissions are whole sets: while one is being opened only the newest one waiting matters.
struct Opening {
    // Empty means there is nothing left to open. A newer set simply overwrites one that has not
    // been picked up yet.
    std::optional<QList<QJsonObject>> waiting;
    // True while an openRows loop runs for this listener; it keeps a second loop from starting
    // beside it.
    bool busy = false;
    // The last cipher text opened per message and what it held: one sharer's move reopens one row.
    QHash<QString, std::pair<QString, QJsonObject>> opened;
};

// Drains the waiting slot until it stays empty. Sets that arrive during a co_await land in that
// slot, so if A is being opened while B and then C arrive, the listener gets A and C.
QCoro::Task<> openRows(std::shared_ptr<Opening> state,
                       std::function<void(const QList<LiveLocation>&)> deliver) {
    state->busy = true;
    auto& service = ChatService::instance();
    while (state->waiting) {
        const QList<QJsonObject> rows = std::move(*state->waiting);
        // Emptied before any suspension, so whatever is found here afterwards is a newer set.
        state->waiting.reset();
        QList<LiveLocation> out;
        for (QJsonObject row : rows) {
            const QJsonValue cipher = row.value(kCipher);
            if (cipher.isString()) {
                const QString id = row.value(kMessageId).toString();
                const QString sealed = cipher.toString();
                const auto known = state->opened.constFind(id);
                QJsonObject place;
                // The cipher text is compared too, because a moved share keeps its message id but
                // gets a new cipher text and has to be opened again.
                if (known != state->opened.constEnd() && known->first == sealed) {
                    place = known->second;
                } else {
                    // A row whose key is not at hand, or that does not open with it, is left out
                    // of this set; the other rows still go through.
                    const auto key = service._liveKey(id);
                    if (!key) continue;
                    const auto opened = co_await E2eeService::instance().openWithKey(sealed, *key);
                    if (!opened) continue;
                    place = *opened;
                    state->opened.insert(id, {sealed, place});
                }
                // From here on an opened row has the same shape as a plain one, so both take the
                // same checks below.
                for (const QString& k : {kLat, kLng, kAccuracy}) row.insert(k, place.value(k));
            }
            // Plain rows and opened places alike need numeric coordinates; accuracy is not checked
            // here.
            if (!row.value(kLat).isDouble() || !row.value(kLng).isDouble()) continue;
            try {
                out.append(LiveLocation::fromMap(row));
            } catch (const std::exception&) {
                logLine(QStringLiteral("datos: fila de LiveLocation descartada"));
            }
        }
        // An empty list is delivered as well, which is how the listener learns that no share is
        // left to show.
        deliver(out);
    }
    // Nothing suspends between the failed loop test and this line, so a set arriving on the same
    // thread cannot slip in between and be left waiting.
    state->busy = false;
}

}  // namespace

// Looks only in the payloads E2eeService has cached and fetches nothing. A missing payload, a
// missing object or a key that is not a string all give nullopt, and updateLiveLocation then has
// to decide whether plain text is allowed.
std::optional<QString> ChatService::_liveKey(const QString& messageId) const {
    const auto payload = E2eeService::instance().cached(messageId);
    if (!payload) return std::nullopt;
    const QJsonValue meta = payload->value(QLatin1String("x"));
    if (!meta.isObject()) return std::nullopt;
    const QJsonValue key = meta.toObject().value(QLatin1String("lk"));
    if (!key.isString()) return std::nullopt;
    return key.toString();
}

// The message is inserted before the live row in both branches, because the row is keyed by the
// message id that _insertShared returns. Without a live duration only the message is sent.
QCoro::Task<QString> ChatService::sendLocation(QString chatId, std::optional<std::chrono::seconds> live,
                                               double lat, double lng, double accuracy) {
    const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
    const QString me = myId();
    QJsonObject meta = place(lat, lng, accuracy);
    std::optional<QString> until;
    // With a duration of 900 seconds at 12:00:00 UTC, the share ends at 12:15:00.000Z. The same
    // text goes into the message and the row.
    if (live) until = isoUtc(clock->now().addSecs(live->count()));
    if (until) meta.insert(kLiveUntil, *until);
    const QString kind = QStringLiteral("location");
    const QString noBody;

    if (!target) {
        const QString id = co_await _insertShared(target, chatId, kind, noBody, meta);
        if (!until) co_return id;
        QJsonObject row = place(lat, lng, accuracy);
        row.insert(kMessageId, id);
        row.insert(kChatId, chatId);
        row.insert(QStringLiteral("user_id"), me);
        row.insert(kLiveUntil, *until);
        auto q = liveRows().insert(row);
        co_await q.execute();
        co_return id;
    }
    if (!until) co_return co_await _insertShared(target, chatId, kind, noBody, meta);

    // A fresh key for every share: one leaked key opens one share only.
    auto& e2ee = E2eeService::instance();
    const QString key = co_await e2ee.newKey();
    // The key has to be in meta before the message is inserted, since that message is what carries
    // it to the other members.
    meta.insert(QStringLiteral("lk"), key);
    const QString id = co_await _insertShared(target, chatId, kind, noBody, meta);
    // The row gets the place as cipher text only; its end time stays readable beside it.
    const QString cipher = co_await e2ee.sealWithKey(place(lat, lng, accuracy), key);
    const QJsonObject row{{kMessageId, id},
                          {kChatId, chatId},
                          {QStringLiteral("user_id"), me},
                          {kCipher, cipher},
                          {kLiveUntil, *until}};
    auto q = liveRows().insert(row);
    co_await q.execute();
    co_return id;
}

QCoro::Task<> ChatService::updateLiveLocation(QString messageId, double lat, double lng, double accuracy) {
    const QString now = isoUtc(clock->now());
    // Having the key is enough to know the share is sealed, so this path neither reads the row nor
    // asks for the chat's routing.
    if (const auto key = _liveKey(messageId)) {
        const QString sealedKey = *key;
        const QString cipher =
            co_await E2eeService::instance().sealWithKey(place(lat, lng, accuracy), sealedKey);
        const QJsonObject values{{kCipher, cipher}, {kUpdatedAt, now}};
        auto q = liveRows().update(values).eq(kMessageId, messageId);
        co_await q.execute();
        co_return;
    }

    // Without a key the place may go out in clear only where the chat really is plain: a row
    // that was sealed, or a chat the routing seals or refuses, ends the share instead.
    auto read = liveRows().select(kLiveRowColumns).eq(kMessageId, messageId).limit(1);
    const std::optional<QJsonObject> row = co_await read.maybeSingle();
    // No row means there is no share to update, and the call ends quietly.
    if (!row) co_return;
    bool sealed = row->value(kCipher).isString();
    if (!sealed) {
        try {
            const QString chatId = row->value(kChatId).toString();
            const std::optional<ChatSummary> target = co_await _encryptedTarget(chatId);
            sealed = target.has_value();
        } catch (const UserError&) {
            // A UserError from the routing counts as sealed, so a refusal never leads to sending
            // the place in clear. Other errors pass on to the caller.
            sealed = true;
        }
    }
    if (sealed) {
        try {
            // A failed stop is only logged, so the caller still gets the missing-key error below.
            co_await stopLiveLocation(messageId);
        } catch (...) {
            logLine(QStringLiteral("Ubicación en tiempo real: no se pudo terminar: %1")
                        .arg(errorTypeName(std::current_exception())));
        }
        throw UserError(kLiveKeyMissingSentence);
    }
    QJsonObject values = place(lat, lng, accuracy);
    values.insert(kUpdatedAt, now);
    auto q = liveRows().update(values).eq(kMessageId, messageId);
    co_await q.execute();
}

// Ends the share by moving its end time to now; the row itself and its last place remain.
QCoro::Task<> ChatService::stopLiveLocation(QString messageId) {
    const QJsonObject values{{kLiveUntil, isoUtc(clock->now())}};
    auto q = liveRows().update(values).eq(kMessageId, messageId);
    co_await q.execute();
}

Stream<QList<LiveLocation>> ChatService::liveLocationsStream(const QString& chatId) {
    TableWatch watch;
    watch.table = kLiveLocations;
    watch.keyColumns = {kMessageId};
    watch.filterColumn = kChatId;
    watch.filterValue = chatId;
    Stream<QList<QJsonObject>> rows = liveTable(BackendClient::instance(), std::move(watch));
    return Stream<QList<LiveLocation>>([rows](Sink<QList<LiveLocation>> sink) {
        // Made anew for each listener, so the opened places and the waiting set are not shared
        // between subscriptions.
        auto state = std::make_shared<Opening>();
        return rows.listen(
            [state, deliver = sink.onData](const QList<QJsonObject>& set) {
                state->waiting = set;
                // A loop that is already running picks up the new set by itself when it finishes
                // its current one.
                if (!state->busy) launchDetached(openRows(state, deliver));
            },
            sink.onError, sink.onDone);
    });
}
