/*
 * Cuts a table's column list and row values to what one role may select, and writes a change as
 * JSON text. changeJson joins the pieces by hand, taking the column list from the cache that
 * encodeColumns fills and the row values from readable. That cache does not follow later edits to
 * columns or their readers, so encodeColumns must run again after them.
 */
#include "backend/gateway/realtime_table.h"

#include <QJsonDocument>

#include "backend/gateway/realtime_envelope.h"

QJsonArray RealtimeTable::columnsFor(const QByteArray& role) const {
    QJsonArray out;
    for (const Column& c : columns)
        if (c.readers.contains(role))
            out.append(QJsonObject{{QStringLiteral("name"), c.name}, {QStringLiteral("type"), c.type}});
    return out;
}

QJsonObject RealtimeTable::readable(const QJsonObject& record, const QByteArray& role) const {
    QJsonObject out;
    // Names absent from the record are skipped, not sent as null: {id, note} with only id readable
    // gives {id}.
    for (const Column& c : columns)
        if (c.readers.contains(role) && record.contains(c.name)) out.insert(c.name, record.value(c.name));
    return out;
}

void RealtimeTable::encodeColumns() {
    columnsJson_.clear();
    for (const char* role : {"anon", "authenticated", "service_role"})
        columnsJson_.insert(role, QJsonDocument(columnsFor(role)).toJson(QJsonDocument::Compact));
}

QByteArray RealtimeTable::changeJson(const RealtimeRowChange& c, const QByteArray& role) const {
    auto compact = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    // A role outside the cache, or a call before encodeColumns, gets its list encoded for this
    // call alone.
    const auto cached = columnsJson_.constFind(role);
    const QByteArray columns = cached != columnsJson_.constEnd()
                                   ? *cached
                                   : QJsonDocument(columnsFor(role)).toJson(QJsonDocument::Compact);
    // The keys in the JSON writer's order, so the bytes are what it would give.
    QByteArray out = "{\"columns\":" + columns +
                     ",\"commit_timestamp\":" + RealtimeEnvelope::jsonString(c.commitTimestamp) +
                     ",\"errors\":null";
    // An INSERT carries only record, a DELETE only old_record, an UPDATE both.
    if (c.op != QLatin1String("INSERT")) out += ",\"old_record\":" + compact(readable(c.oldKeys, role));
    if (c.op != QLatin1String("DELETE")) out += ",\"record\":" + compact(readable(c.record, role));
    out += ",\"schema\":" + RealtimeEnvelope::jsonString(c.schema) +
           ",\"table\":" + RealtimeEnvelope::jsonString(c.table) +
           ",\"type\":" + RealtimeEnvelope::jsonString(c.op) + '}';
    return out;
}
