// Message loading, the live list, the disk copy and search of ChatService.
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/decrypted_message_cache.h"
#include "app/services/diag_log.h"
#include "app/services/e2ee_service.h"
#include "app/services/local_vault.h"
#include "app/services/retry_stream.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/table_stream.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kCreatedAt = QStringLiteral("created_at");
const QString kDeleted = QStringLiteral("deleted");
const QString kKind = QStringLiteral("kind");
const QString kViewOnce = QStringLiteral("view_once");
const QString kSystem = QStringLiteral("system");

// Keeps milliseconds and drops anything finer, so olderMessages and messagesSince use this text as
// their mark only when the row's own created_at text could not be read.
QString isoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QList<Message> toMessages(const QJsonArray& rows) {
    QList<Message> out;
    out.reserve(rows.size());
    for (const QJsonValue& row : rows) out.append(Message::fromMap(row.toObject()));
    return out;
}

QList<Message> toMessages(const QList<QJsonObject>& rows) {
    QList<Message> out;
    out.reserve(rows.size());
    for (const QJsonObject& row : rows) out.append(Message::fromMap(row));
    return out;
}

// The backend keeps microseconds, a QDateTime only milliseconds: rows are compared by the
// exact text's instant so that rows of one millisecond keep their order.
qint64 microsOf(const QString& text) {
    // Worked example: a text ending in "10:00:00.1234+00:00" splits into the whole part
    // "10:00:00+00:00" and the digits "1234", which become 123400 microseconds. A text without a
    // dot skips the block and keeps a fraction of 0.
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    QString whole = text;
    qint64 fraction = 0;
    if (dot >= 0) {
        qsizetype end = dot + 1;
        while (end < text.size() && text.at(end).isDigit()) ++end;
        // The digits are decimal places, so short ones are padded on the right: "5" means 500000
        // microseconds, not 5. Digits past the sixth are cut off.
        QString digits = text.mid(dot + 1, end - dot - 1).left(6);
        while (digits.size() < 6) digits.append(QLatin1Char('0'));
        fraction = digits.toLongLong();
        // The zone suffix after the digits stays on the text, so two rows written with different
        // offsets still compare by instant.
        whole = text.left(dot) + text.mid(end);
    }
    const QDateTime t = QDateTime::fromString(whole, Qt::ISODate);
    return t.toSecsSinceEpoch() * 1000000 + fraction;
}

// Position of a row in the order the paged queries ask for: the instant first, then the id for
// rows of the same microsecond. Without the id, rows sharing an instant would have no fixed order
// and a page edge falling among them would be ambiguous.
struct RowMark {
    qint64 micros;
    QString id;
    bool operator<(const RowMark& o) const { return micros != o.micros ? micros < o.micros : id < o.id; }
};

RowMark markOf(const QJsonObject& row) {
    return {microsOf(row.value(kCreatedAt).toString()), row.value(kId).toString()};
}

// Two reads that together give the rows strictly past the mark in (created_at, id) order: the
// rest of the mark's own instant, then the rows of later (or earlier) instants.
QList<QJsonObject> mergePages(const QJsonArray& sameInstant, const QJsonArray& beyond, bool newestFirst,
                              int limit) {
    // Both reads are pooled and sorted again, so the result does not depend on the order in which
    // either array arrived.
    QList<QJsonObject> rows;
    rows.reserve(sameInstant.size() + beyond.size());
    for (const QJsonValue& v : sameInstant) rows.append(v.toObject());
    for (const QJsonValue& v : beyond) rows.append(v.toObject());
    std::stable_sort(rows.begin(), rows.end(), [newestFirst](const QJsonObject& a, const QJsonObject& b) {
        // Swapping the arguments reverses the whole order, ids included: the marks (5, a), (5, b)
        // and (4, c) come out as (5, b), (5, a), (4, c) when newest comes first.
        return newestFirst ? markOf(b) < markOf(a) : markOf(a) < markOf(b);
    });
    // Each read may hold a full page, so up to twice the limit can arrive. Cutting after the sort
    // keeps the rows nearest to the mark: with a limit of 3, two rows of the same instant and
    // three beyond it, both ties and the nearest of the others remain.
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

// Only looks the text up and decrypts nothing itself. A missing entry and an entry whose "t" is
// not a string both give nullopt, which the searches treat as no match.
std::optional<QString> cachedText(const QString& key) {
    const auto entry = E2eeService::instance().cached(key);
    if (!entry) return std::nullopt;
    const QJsonValue t = entry->value(QStringLiteral("t"));
    return t.isString() ? std::optional<QString>(t.toString()) : std::nullopt;
}

// Wildcards and the escape character are escaped in the pattern, not stripped: a search for "%"
// or "_" finds those characters.
QString cleanQuery(const QString& query) {
    return query.trimmed();
}

// Every character that is special in a regular expression, escaped.
QString literalRegex(const QString& text) {
    // The backslash is in the list too, and each character is looked at once, so an added escape
    // is not escaped again: "a.b" becomes "a\.b".
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString out;
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (special.contains(c)) out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

// The backend reads every "*" of a like pattern as "%", escaped or not: a query holding one is
// matched as a regular expression instead.
void bodyContains(TableQuery& query, const QString& text) {
    // Both branches match regardless of case. "2*3" goes out as the expression "2\*3", while "50%"
    // goes out as the like pattern "%50\%%". The text must arrive unescaped, since each branch
    // does its own escaping.
    if (text.contains(QLatin1Char('*')))
        query.imatch(kBody, literalRegex(text));
    else
        query.ilike(kBody, ChatService::containsPattern(text));
}

// The plain half also leaves out messages hidden for this user, and any row whose body the
// backend's case folding matched but ours does not.
QList<Message> plainMatches(const QJsonArray& rows, const QString& query,
                            const std::optional<QSet<QString>>& hidden) {
    QList<Message> out;
    for (const QJsonValue& v : rows) {
        Message m = Message::fromMap(v.toObject());
        // An unset set of hidden ids filters nothing out, so the matches then include messages
        // that it would have removed.
        if (hidden && hidden->contains(m.id())) continue;
        // A row without a body is dropped here as well, before the body is dereferenced.
        if (!m.body() || !m.body()->contains(query, Qt::CaseInsensitive)) continue;
        out.append(std::move(m));
    }
    return out;
}

}  // namespace

// Builds a like pattern that finds the query anywhere in the text: "a_b" becomes "%a\_b%". Only
// the two outer percent signs act as wildcards. An empty query gives "%%", which matches any text,
// so callers must turn empty queries away first.
QString ChatService::containsPattern(const QString& query) {
    QString p;
    p.reserve(query.size() + 2);
    p.append(QLatin1Char('%'));
    for (const QChar c : query) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            p.append(QLatin1Char('\\'));
        p.append(c);
    }
    p.append(QLatin1Char('%'));
    return p;
}

QString ChatService::_messagesDiskFile(const QString& chatId) const {
    return messagesDiskFile(myId(), chatId);
}

Stream<QList<Message>> ChatService::messagesStream(const QString& chatId) {
    // A factory rather than an open stream, so that retrying can build a new live table when it
    // needs one. The chat id is captured by value because the factory can run after messagesStream
    // has returned.
    std::function<Stream<QList<QJsonObject>>()> open = [chatId] {
        TableWatch watch;
        watch.table = kMessages;
        watch.keyColumns = {kId};
        watch.filterColumn = kChatId;
        watch.filterValue = chatId;
        watch.orderColumn = kCreatedAt;
        // Newest first together with the limit makes the watched window the latest kStreamLimit
        // messages; ascending order would pin it to the start of the chat.
        watch.ascending = false;
        watch.limit = kStreamLimit;
        return liveTable(BackendClient::instance(), watch);
    };
    return retrying<QList<QJsonObject>>(std::move(open), QStringLiteral("messagesStream"), *clock)
        .map([this, chatId](const QList<QJsonObject>& rows) {
            // The untouched rows go to keepOnDisk, not the Message objects built from them. The
            // save has its own try, so a failure there does not keep the list from the listener.
            // The step captures this, so the service must outlive the stream.
            QJsonArray raw;
            for (const QJsonObject& row : rows) raw.append(row);
            try {
                keepOnDisk(chatId, raw);
            } catch (...) {
                // Nobody signed in: nothing to keep.
            }
            return toMessages(rows);
        });
}

// Returns a copy, so a later insert for the same chat does not change the caller's list. nullopt
// means nothing is cached for the chat, while an empty list means that an empty one was cached.
std::optional<QList<Message>> ChatService::cachedMessages(const QString& chatId) const {
    if (const auto* list = messageCache.find(chatId)) return *list;
    return std::nullopt;
}

// Replaces whatever was cached for the chat, without merging, and hands the same list back so that
// a caller can store and return it in one step.
QList<Message> ChatService::rememberMessages(const QString& chatId, QList<Message> list) {
    messageCache.insert(chatId, list);
    return list;
}

// The id is taken by value because the coroutine outlives the call: a reference could dangle once
// the read suspends. Failures end as a log line and nullopt, so a damaged copy looks to the caller
// like no copy.
QCoro::Task<std::optional<QList<Message>>> ChatService::diskMessages(QString chatId) {
    QElapsedTimer watch;
    watch.start();
    try {
        // The user is fixed before the wait, both to pick the file and to compare afterwards: the
        // account may change while the file is being read.
        const QString me = myId();
        const QString file = messagesDiskFile(me, chatId);
        const std::optional<QByteArray> text = co_await LocalVault::instance().readEncryptedUtf8(file);
        if (!text) co_return std::nullopt;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(*text, &error);
        // Broken JSON and valid JSON that is not an array both end in the catch below.
        if (!doc.isArray()) throw UserError(error.errorString());
        QList<Message> list = toMessages(doc.array());
        // The disk copy may only fill a gap. A list cached while the file was being read is left
        // in place, because the disk copy may be older, and another account's rows must not enter
        // the cache.
        if (isSignedIn(me) && !messageCache.find(chatId)) messageCache.insert(chatId, list);
        DiagLog::write(QStringLiteral("chat: ") + QString::number(list.size()) +
                       QStringLiteral(" mensajes del dispositivo en ") + QString::number(watch.elapsed()) +
                       QStringLiteral(" ms"));
        co_return list;
    } catch (...) {
        DiagLog::write(QStringLiteral("chat: no se pudieron leer los mensajes guardados (") +
                       errorMessage(std::current_exception()) + QStringLiteral(")"));
        co_return std::nullopt;
    }
}

QCoro::Task<QList<Message>> ChatService::recentMessages(QString chatId, int limit) {
    auto query = BackendClient::instance().from(kMessages);
    // The result is newest first, with the id as tie-break. searchInChat relies on this order when
    // it stops after enough matches.
    query.select(kAll).eq(kChatId, chatId).order(kCreatedAt, Order::descending).order(kId, Order::descending);
    query.limit(limit);
    const QJsonArray rows = co_await query.execute();
    co_return toMessages(rows);
}

// Hands back the backend's own text instead of a parsed time: the callers compare it with eq, and
// a value rounded to milliseconds would miss rows with finer digits. nullopt means that the chat
// has no such message or that its time is not a string.
QCoro::Task<std::optional<QString>> ChatService::_exactCreatedAt(QString chatId, QString messageId) {
    auto query = BackendClient::instance().from(kMessages);
    query.select(kCreatedAt).eq(kChatId, chatId).eq(kId, messageId);
    const std::optional<QJsonObject> row = co_await query.maybeSingle();
    if (!row || !row->value(kCreatedAt).isString()) co_return std::nullopt;
    co_return row->value(kCreatedAt).toString();
}

QCoro::Task<QList<Message>> ChatService::olderMessages(QString chatId, QDateTime before, QString beforeId) {
    std::optional<QString> exact;
    if (!beforeId.isEmpty()) exact = co_await _exactCreatedAt(chatId, beforeId);
    // Everything older is measured from this mark. The exact text is preferred, and the given time
    // is used when no id was passed or its row was not found.
    const QString mark = exact ? *exact : isoUtc(before);

    QJsonArray same;
    // Only an exact mark can be matched for equality. Messages of the same instant with a smaller
    // id come from this read, and the next one covers strictly earlier instants, so no row is in
    // both.
    if (exact) {
        auto tie = BackendClient::instance().from(kMessages);
        tie.select(kAll).eq(kChatId, chatId).eq(kCreatedAt, mark).lt(kId, beforeId);
        // Both reads ask for a full page because either may have to fill it alone; mergePages cuts
        // the surplus.
        tie.order(kId, Order::descending).limit(kPageSize);
        same = co_await tie.execute();
    }
    auto older = BackendClient::instance().from(kMessages);
    older.select(kAll).eq(kChatId, chatId).lt(kCreatedAt, mark);
    older.order(kCreatedAt, Order::descending).order(kId, Order::descending).limit(kPageSize);
    const QJsonArray rest = co_await older.execute();
    co_return toMessages(mergePages(same, rest, true, kPageSize));
}

// The mirror image of olderMessages: larger ids of the same instant, then later instants, oldest
// first. When more than one page is waiting, the rows nearest to the mark come back, so the last
// row can serve as the next mark. Deleted messages are left out, and the raw rows are returned.
QCoro::Task<QList<QJsonObject>> ChatService::messagesSince(QString chatId, QDateTime after, QString afterId) {
    co_await ensureSession();
    std::optional<QString> exact;
    if (!afterId.isEmpty()) exact = co_await _exactCreatedAt(chatId, afterId);
    const QString mark = exact ? *exact : isoUtc(after);

    QJsonArray same;
    if (exact) {
        auto tie = BackendClient::instance().from(kMessages);
        tie.select(kAll).eq(kChatId, chatId).eq(kDeleted, false).eq(kCreatedAt, mark).gt(kId, afterId);
        tie.order(kId, Order::ascending).limit(kSincePage);
        same = co_await tie.execute();
    }
    auto newer = BackendClient::instance().from(kMessages);
    newer.select(kAll).eq(kChatId, chatId).eq(kDeleted, false).gt(kCreatedAt, mark);
    newer.order(kCreatedAt, Order::ascending).order(kId, Order::ascending).limit(kSincePage);
    const QJsonArray rest = co_await newer.execute();
    co_return mergePages(same, rest, false, kSincePage);
}

QCoro::Task<QList<Message>> ChatService::allMessages(QString chatId) {
    QList<Message> all;
    // A page shorter than kHistoryPage ends the loop. When the total is an exact multiple, one
    // more read is needed: with pages of 100 and 200 messages, the third read comes back empty and
    // stops it.
    for (int offset = 0; offset < kHistoryMax; offset += kHistoryPage) {
        auto page = BackendClient::instance().from(kMessages);
        // The id breaks ties so that offset pages neither overlap nor leave gaps.
        page.select(kAll)
            .eq(kChatId, chatId)
            .order(kCreatedAt, Order::ascending)
            .order(kId, Order::ascending);
        page.offset(offset).limit(kHistoryPage);
        const QJsonArray rows = co_await page.execute();
        all.append(toMessages(rows));
        if (rows.size() < kHistoryPage) break;
    }
    co_return all;
}

QCoro::Task<QList<Message>> ChatService::mediaOf(QString chatId, QString kind) {
    auto query = BackendClient::instance().from(kMessages);
    // Messages to be viewed once are kept out of the media list, as deleted ones are.
    query.select(kAll).eq(kChatId, chatId).eq(kKind, kind).eq(kDeleted, false).eq(kViewOnce, false);
    query.order(kCreatedAt, Order::descending).limit(90);
    const QJsonArray rows = co_await query.execute();
    co_return toMessages(rows);
}

QCoro::Task<QList<Message>> ChatService::searchInChat(QString chatId, QString query) {
    const QString q = cleanQuery(query);
    if (q.isEmpty()) co_return QList<Message>{};
    const std::optional<ChatSummary> chat = co_await _chatById(chatId);
    // The backend cannot match text inside a sealed body, so an encrypted chat is searched here,
    // among its latest 2000 messages. A sealed message is found only if its decrypted text is
    // already cached.
    if (chat && isEncrypted(*chat)) {
        const QString lower = q.toLower();
        const QList<Message> recent = co_await recentMessages(chatId, 2000);
        QList<Message> out;
        for (const Message& m : recent) {
            if (m.deleted() || m.isSystem()) continue;
            if (hiddenIds && hiddenIds->contains(m.id())) continue;
            std::optional<QString> text = m.body();
            // The key includes the edit time, so that the text looked up belongs to this edit of
            // the message.
            if (m.cipher()) text = cachedText(DecryptedMessageCache::cacheKey(m.id(), m.editedAt()));
            if (!text || !text->toLower().contains(lower)) continue;
            // The decrypted text is put into the returned copy so that the caller can show the
            // match without another lookup.
            out.append(m.cipher() ? m.withPlain(Message::Plain{.body = *text}) : m);
            if (out.size() == 50) break;
        }
        co_return out;
    }
    auto plain = BackendClient::instance().from(kMessages);
    plain.select(kAll).eq(kChatId, chatId);
    bodyContains(plain, q);
    plain.eq(kDeleted, false).neq(kKind, kSystem);
    // The limit applies before plainMatches filters, so fewer than 100 results does not mean that
    // the backend had no more.
    plain.order(kCreatedAt, Order::descending).limit(100);
    const QJsonArray rows = co_await plain.execute();
    co_return plainMatches(rows, q, hiddenIds);
}

QCoro::Task<QList<Message>> ChatService::searchMessages(QString query) {
    const QString q = cleanQuery(query);
    if (q.size() < 2) co_return QList<Message>{};
    auto plain = BackendClient::instance().from(kMessages);
    plain.select(kAll);
    bodyContains(plain, q);
    plain.eq(kDeleted, false).neq(kKind, kSystem);
    plain.order(kCreatedAt, Order::descending).limit(50);
    const QJsonArray plainRows = co_await plain.execute();
    QList<Message> out = plainMatches(plainRows, q, hiddenIds);

    try {
        // The sealed half is searched on the device and yields only ids. The rows are then read
        // from the backend, which leaves out messages that have since been deleted.
        const QStringList ids = E2eeService::instance().searchPlain(E2eeService::fold(q));
        if (!ids.isEmpty()) {
            auto sealed = BackendClient::instance().from(kMessages);
            sealed.select(kAll).in(kId, ids).eq(kDeleted, false);
            const QJsonArray rows = co_await sealed.execute();
            for (const QJsonValue& v : rows) {
                const Message m = Message::fromMap(v.toObject());
                if (hiddenIds && hiddenIds->contains(m.id())) continue;
                const std::optional<QString> text = cachedText(m.id());
                if (!text) continue;
                out.append(m.withPlain(Message::Plain{.body = *text}));
            }
        }
    } catch (...) {
        // The plain matches stand.
    }
    // The sealed matches were appended after the plain ones, so the halves must be sorted together
    // before the cut. With 30 plain and 20 sealed matches, the 10 oldest of the 50 are dropped,
    // whichever half they came from.
    std::stable_sort(out.begin(), out.end(),
                     [](const Message& a, const Message& b) { return a.createdAt() > b.createdAt(); });
    if (out.size() > 40) out = out.mid(0, 40);
    co_return out;
}
