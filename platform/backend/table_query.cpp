/*
 * Collects a table request through chained setters and sends it as one or more HTTP requests. The
 * closing calls copy the whole query into static coroutines, so the builder may change or go away
 * while a request runs. For a read whose address is too long, splitFilters() cuts the largest "in"
 * list into parts; fetchParts() reads them one after the other, and joinParts() applies the order,
 * offset and limit again over all the rows. Writes go out as a single request.
 */
#include "platform/backend/table_query.h"

#include <QJsonDocument>
#include <QSet>
#include <algorithm>

#include "platform/backend/json_body.h"
#include "platform/backend/query_encoding.h"
#include "platform/backend/rest_error.h"

using query_encoding::QueryItems;

namespace {

// Asks the server for one bare object instead of an array, which makes it refuse a result that is
// not exactly one row.
const QByteArray kObjectAccept = QByteArrayLiteral("application/vnd.pgrst.object+json");

// Whitespace outside double quotes means nothing to the server.
QString compactColumns(const QString& columns) {
    QString out;
    bool quoted = false;
    for (const QChar c : columns) {
        // Spaces inside quotes belong to the name: `id, "full name"` becomes `id,"full name"`.
        if (c == QLatin1Char('"')) quoted = !quoted;
        if (c.isSpace() && !quoted) continue;
        out += c;
    }
    return out;
}

// Collects the keys of all rows, each once and quoted, in the order first met: rows {"a":1} and
// {"b":2} give "a","b".
QString columnsOf(const QJsonArray& rows) {
    QStringList names;
    QSet<QString> seen;
    for (const auto& row : rows) {
        for (const auto& key : row.toObject().keys()) {
            if (seen.contains(key)) continue;
            seen.insert(key);
            names << QLatin1Char('"') + key + QLatin1Char('"');
        }
    }
    return names.join(QLatin1Char(','));
}

// Uses the server's own code for a wrong row count, so callers can treat a count checked here and
// one checked by the server alike.
BackendError notOneRow(qsizetype count) {
    return BackendError(406, QStringLiteral("PGRST116"), QStringLiteral("Se esperaba exactamente una fila"),
                        QStringLiteral("El resultado tiene %1 filas y se pedía una").arg(count));
}

QJsonArray rowsOf(const BackendReply& reply) {
    const auto json = parseJsonBody(reply.body);
    // A 404 carrying an array is an empty result, not a failure.
    if (reply.status == 404 && json && json->isArray()) return json->toArray();
    if (!reply.ok()) throw restError(reply);
    if (!json)
        throw BackendError(reply.status, QString(),
                           QStringLiteral("La respuesta del servidor no se puede leer"));
    if (json->isArray()) return json->toArray();
    // A single object counts as a result of one row; any other JSON value gives no rows.
    if (json->isObject()) return QJsonArray{*json};
    return QJsonArray();
}

// Nulls come last ascending and first descending unless the order says otherwise, as in SQL.
int compareValues(const QJsonValue& a, const QJsonValue& b, Order direction, Nulls nulls) {
    const bool aNull = a.isNull() || a.isUndefined();
    const bool bNull = b.isNull() || b.isUndefined();
    if (aNull || bNull) {
        if (aNull && bNull) return 0;
        // Nulls are placed before the direction is applied, so a descending order does not flip
        // them a second time.
        const bool nullsFirst =
            nulls == Nulls::first || (nulls == Nulls::unspecified && direction == Order::descending);
        // Covers both sides: a null a with nulls first, or a non-null a with nulls last, puts a in
        // front.
        return aNull == nullsFirst ? -1 : 1;
    }
    int c = 0;
    if (a.isDouble() && b.isDouble()) {
        c = a.toDouble() < b.toDouble() ? -1 : (a.toDouble() > b.toDouble() ? 1 : 0);
    } else if (a.isString() && b.isString()) {
        // Compares character codes, so "Z" sorts before "a".
        c = a.toString().compare(b.toString());
    } else if (a.isBool() && b.isBool()) {
        c = int(a.toBool()) - int(b.toBool());
    } else {
        // Values of different or nested types are compared by their JSON text; the array around
        // them is needed because a document cannot hold a bare value.
        c = QString::fromUtf8(QJsonDocument(QJsonArray{a}).toJson())
                .compare(QString::fromUtf8(QJsonDocument(QJsonArray{b}).toJson()));
    }
    if (c != 0) c = c < 0 ? -1 : 1;
    return direction == Order::ascending ? c : -c;
}

}  // namespace

TableQuery::TableQuery(BackendHttp& http, QString table, int maxUrlLength)
    : http_(&http), table_(std::move(table)), maxUrlLength_(maxUrlLength) {}

TableQuery& TableQuery::select(const QString& columns) {
    // On a write, setting columns also makes build() ask for the changed rows back.
    columns_ = compactColumns(columns);
    return *this;
}

TableQuery& TableQuery::insert(const QJsonValue& rows) {
    method_ = Method::insert;
    body_ = rows;
    return *this;
}

TableQuery& TableQuery::upsert(const QJsonValue& rows, UpsertOptions options) {
    method_ = Method::upsert;
    body_ = rows;
    upsert_ = std::move(options);
    return *this;
}

TableQuery& TableQuery::update(const QJsonObject& values) {
    method_ = Method::update;
    body_ = values;
    return *this;
}

TableQuery& TableQuery::remove() {
    method_ = Method::remove;
    return *this;
}

TableQuery& TableQuery::filter(const QString& column, const char* op, const QJsonValue& value) {
    // The value becomes text right away, unlike in in(), which keeps the separate values so that
    // splitFilters() can divide them.
    filters_.append({column, QString::fromLatin1(op), query_encoding::valueText(value), {}});
    return *this;
}

TableQuery& TableQuery::in(const QString& column, const QList<QJsonValue>& values) {
    filters_.append({column, QStringLiteral("in"), QString(), values});
    return *this;
}

TableQuery& TableQuery::in(const QString& column, const QStringList& values) {
    QList<QJsonValue> list;
    list.reserve(values.size());
    for (const auto& v : values) list.append(v);
    return in(column, list);
}

TableQuery& TableQuery::order(const QString& column, Order direction, Nulls nulls) {
    orders_.append({column, direction, nulls});
    return *this;
}

TableQuery& TableQuery::limit(int count) {
    limit_ = count;
    return *this;
}

TableQuery& TableQuery::offset(int count) {
    offset_ = count;
    return *this;
}

TableQuery& TableQuery::range(int from, int to) {
    offset_ = from;
    // Both ends are included: range(10, 19) gives offset 10 and limit 10.
    limit_ = to - from + 1;
    return *this;
}

TableQuery& TableQuery::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

// Filters, limit and offset are parameters, not read from the members, because requests() passes
// changed ones for each part of a split read.
HttpRequest TableQuery::build(Shape shape, const QList<Filter>& filters, std::optional<int> limit,
                              std::optional<int> offset) const {
    HttpRequest r;
    QueryItems items;
    QStringList prefer;
    const bool array = body_.isArray();
    switch (method_) {
        case Method::read:
            r.method = "GET";
            items.append({QStringLiteral("select"), columns_.value_or(QStringLiteral("*"))});
            break;
        case Method::insert:
        case Method::upsert:
            r.method = "POST";
            if (method_ == Method::upsert) {
                prefer << (upsert_.ignoreDuplicates ? QStringLiteral("resolution=ignore-duplicates")
                                                    : QStringLiteral("resolution=merge-duplicates"));
                if (!upsert_.onConflict.isEmpty())
                    items.append({QStringLiteral("on_conflict"), upsert_.onConflict});
            }
            // The server inserts exactly these columns; rows without a key get NULL there.
            if (array) items.append({QStringLiteral("columns"), columnsOf(body_.toArray())});
            break;
        case Method::update:
            r.method = "PATCH";
            break;
        case Method::remove:
            r.method = "DELETE";
            break;
    }
    // Without select(), a write does not ask for rows in the answer.
    if (!isRead() && columns_) {
        items.append({QStringLiteral("select"), *columns_});
        prefer << QStringLiteral("return=representation");
    }
    for (const auto& f : filters) {
        // A filter on id with operator eq and text 5 becomes id=eq.5; an "in" list is put together
        // only here, from the values of this part.
        const QString text = f.op == QLatin1String("in") ? query_encoding::inList(f.list) : f.text;
        items.append({f.column, f.op + QLatin1Char('.') + text});
    }
    if (!orders_.isEmpty()) {
        QStringList terms;
        // Each term reads like "name.desc.nullslast"; with unspecified nulls the suffix is left
        // off and the server's default applies, which compareValues() follows.
        for (const auto& o : orders_) {
            QString t = o.column +
                        (o.direction == Order::ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
            if (o.nulls == Nulls::first) t += QStringLiteral(".nullsfirst");
            if (o.nulls == Nulls::last) t += QStringLiteral(".nullslast");
            terms << t;
        }
        items.append({QStringLiteral("order"), terms.join(QLatin1Char(','))});
    }
    // Tests whether a value was set, not whether it is zero, so a limit of 0 is sent as such.
    if (offset) items.append({QStringLiteral("offset"), QString::number(*offset)});
    if (limit) items.append({QStringLiteral("limit"), QString::number(*limit)});

    r.url = http_->url(QStringLiteral("/rest/v1/"), QUrl::toPercentEncoding(table_),
                       query_encoding::buildQuery(items));
    // For maybeSingle, only writes ask for an object; reads get an array, and runMaybeSingle()
    // counts its rows.
    const bool objectAccept = shape == Shape::single || (shape == Shape::maybeSingle && !isRead());
    r.setHeader("Accept", objectAccept ? kObjectAccept
                                       : (shape == Shape::maybeSingle ? QByteArrayLiteral("application/json")
                                                                      : QByteArrayLiteral("*/*")));
    r.setHeader(isRead() ? "Accept-Profile" : "Content-Profile", "public");
    if (!isRead()) r.setHeader("Content-Type", "application/json");
    if (!prefer.isEmpty()) r.setHeader("Prefer", prefer.join(QLatin1Char(',')).toUtf8());
    // A body that is neither object nor array, as for a plain read, leaves the request without
    // one.
    if (body_.isObject()) r.body = QJsonDocument(body_.toObject()).toJson(QJsonDocument::Compact);
    if (body_.isArray()) r.body = QJsonDocument(body_.toArray()).toJson(QJsonDocument::Compact);
    return r;
}

QList<QList<TableQuery::Filter>> TableQuery::splitFilters() const {
    // A write stays whole at any length, since its parts could succeed and fail separately.
    if (!isRead()) return {filters_};
    // Built only to measure the encoded address.
    const HttpRequest whole = build(Shape::many, filters_, limit_, offset_);
    if (whole.url.toEncoded().size() <= maxUrlLength_) return {filters_};

    qsizetype longest = -1;
    for (qsizetype i = 0; i < filters_.size(); ++i) {
        // Picks the "in" filter with the most values, the first one on a tie.
        if (filters_[i].op == QLatin1String("in") &&
            (longest < 0 || filters_[i].list.size() > filters_[longest].list.size()))
            longest = i;
    }
    // With no list of at least two values there is nothing to cut, and the long address is sent as
    // it is.
    if (longest < 0 || filters_[longest].list.size() < 2) return {filters_};

    // Duplicates would come back once per part, so they go before the list is cut.
    QList<QJsonValue> values;
    QList<qsizetype> sizes;
    QSet<QString> seen;
    for (const auto& v : filters_[longest].list) {
        // Compares the text that would be sent, so values written the same way count as
        // duplicates.
        const QString element = query_encoding::listElement(query_encoding::valueText(v));
        if (seen.contains(element)) continue;
        seen.insert(element);
        values.append(v);
        sizes.append(query_encoding::formEncode(element).size() + 3);  // and the encoded comma
    }
    QList<Filter> empty = filters_;
    // Measuring the address with this list empty shows how much room is left for its values.
    empty[longest].list.clear();
    const qsizetype bare = build(Shape::many, empty, limit_, offset_).url.toEncoded().size();
    // With a maximum of 2000 and 500 used by the rest, 1500 remain. Elements of 36 encoded
    // characters count 39 each, so 38 fit (1482) and the next starts a new part (1521).
    const qsizetype budget = std::max<qsizetype>(1, maxUrlLength_ - bare);

    QList<QList<Filter>> parts;
    QList<QJsonValue> chunk;
    qsizetype used = 0;
    auto flush = [&] {
        // Each part keeps all the other filters and changes only the divided list.
        QList<Filter> part = filters_;
        part[longest].list = chunk;
        parts.append(part);
        chunk.clear();
        used = 0;
    };
    for (qsizetype i = 0; i < values.size(); ++i) {
        // The check for an empty chunk lets a value larger than the budget have a part of its own,
        // and avoids empty parts.
        if (!chunk.isEmpty() && used + sizes[i] > budget) flush();
        chunk.append(values[i]);
        used += sizes[i];
    }
    if (!chunk.isEmpty()) flush();
    return parts;
}

QList<HttpRequest> TableQuery::requests(Shape shape) const {
    const auto parts = splitFilters();
    // A single part goes out with the caller's shape, limit and offset, so the server does the
    // whole job.
    if (parts.size() == 1) return {build(shape, parts.first(), limit_, offset_)};
    // Each part may hold any of the wanted rows: it reads the whole window, which is cut after joining.
    std::optional<int> partLimit;
    // With offset 20 and limit 10, each part reads up to 30 rows from its start, because all 30
    // leading rows might lie in one part. Without a limit, parts are read in full.
    if (limit_) partLimit = *limit_ + offset_.value_or(0);
    QList<HttpRequest> out;
    // Parts are requested as arrays whatever the shape, since none of them can tell how many rows
    // the whole result has.
    for (const auto& p : parts) out.append(build(Shape::many, p, partLimit, std::nullopt));
    return out;
}

QJsonArray TableQuery::joinParts(QList<QJsonArray> parts) const {
    QList<QJsonObject> rows;
    for (const auto& part : parts)
        for (const auto& row : part) rows.append(row.toObject());
    if (!orders_.isEmpty()) {
        // Later order columns matter only when the earlier ones are equal; rows equal in all of
        // them keep the order in which the parts delivered them.
        std::stable_sort(rows.begin(), rows.end(), [this](const QJsonObject& a, const QJsonObject& b) {
            for (const auto& o : orders_) {
                const int c = compareValues(a.value(o.column), b.value(o.column), o.direction, o.nulls);
                // The direction is already in the sign of c, so no reversal is needed here.
                if (c != 0) return c < 0;
            }
            return false;
        });
    }
    // An offset past the end gives an empty result. With 25 rows, offset 20 and limit 10, from is
    // 20 and count is 5.
    const qsizetype from = std::min<qsizetype>(offset_.value_or(0), rows.size());
    const qsizetype count = limit_ ? std::min<qsizetype>(*limit_, rows.size() - from) : rows.size() - from;
    QJsonArray out;
    for (qsizetype i = from; i < from + count; ++i) out.append(rows[i]);
    return out;
}

// The query is taken by value so that it lives in the coroutine while requests run. The time limit
// applies to each request, not to their sum, and the first failing part throws away the rows read
// before it.
QCoro::Task<QList<QJsonArray>> TableQuery::fetchParts(TableQuery query, Shape shape) {
    QList<QJsonArray> parts;
    for (auto& request : query.requests(shape)) {
        const BackendReply reply =
            co_await query.http_->send(std::move(request), std::nullopt, query.timeout_);
        parts.append(rowsOf(reply));
    }
    co_return parts;
}

QCoro::Task<QJsonArray> TableQuery::execute() const {
    return runMany(*this);
}
QCoro::Task<QJsonObject> TableQuery::single() const {
    return runSingle(*this);
}
QCoro::Task<std::optional<QJsonObject>> TableQuery::maybeSingle() const {
    return runMaybeSingle(*this);
}

QCoro::Task<QJsonArray> TableQuery::runMany(TableQuery query) {
    const QList<QJsonArray> parts = co_await fetchParts(query, Shape::many);
    // A lone part already has the offset and limit applied by the server; joining it would skip
    // the offset's rows again.
    if (parts.size() == 1) co_return parts.first();
    co_return query.joinParts(parts);
}

QCoro::Task<QJsonObject> TableQuery::runSingle(TableQuery query) {
    // In a split read the server sees only one part at a time, so the row count is checked here,
    // after joining and cutting.
    if (query.isSplit()) {
        const QJsonArray rows = query.joinParts(co_await fetchParts(query, Shape::many));
        if (rows.size() != 1) throw notOneRow(rows.size());
        co_return rows.first().toObject();
    }
    HttpRequest request = query.requests(Shape::single).first();
    const BackendReply reply = co_await query.http_->send(std::move(request), std::nullopt, query.timeout_);
    // An unsplit request leaves the count to the server, whose refusal arrives here as an error.
    if (!reply.ok()) throw restError(reply);
    const auto json = parseJsonBody(reply.body);
    if (!json || !json->isObject())
        throw BackendError(reply.status, QString(),
                           QStringLiteral("La respuesta del servidor no se puede leer"));
    co_return json->toObject();
}

QCoro::Task<std::optional<QJsonObject>> TableQuery::runMaybeSingle(TableQuery query) {
    // Reads never treat zero rows as an error: an empty array becomes an empty result, and only
    // more than one row throws.
    if (query.isRead()) {
        const QList<QJsonArray> parts = co_await fetchParts(query, Shape::many);
        const QJsonArray rows = parts.size() == 1 ? parts.first() : query.joinParts(parts);
        if (rows.size() > 1) throw notOneRow(rows.size());
        if (rows.isEmpty()) co_return std::nullopt;
        co_return rows.first().toObject();
    }
    // A write is checked by the server, which undoes it when more than one row was affected.
    HttpRequest request = query.requests(Shape::maybeSingle).first();
    const BackendReply reply = co_await query.http_->send(std::move(request), std::nullopt, query.timeout_);
    if (!reply.ok()) {
        const BackendError e = restError(reply);
        // The code stands for both none and too many rows, so the details decide. The space before
        // the 0 keeps "10 rows" from matching.
        if (e.code() == QLatin1String("PGRST116") && e.details().contains(QLatin1String(" 0 rows")))
            co_return std::nullopt;
        throw e;
    }
    const auto json = parseJsonBody(reply.body);
    if (json && json->isObject()) co_return json->toObject();
    // A successful write that returned no object, such as one without select(), also ends as an
    // empty result.
    co_return std::nullopt;
}
