#include "backend/gateway/realtime_table.h"

QJsonArray RealtimeTable::columnsFor(const QByteArray& role) const {
    QJsonArray out;
    for (const Column& c : columns)
        if (c.readers.contains(role))
            out.append(QJsonObject{{QStringLiteral("name"), c.name}, {QStringLiteral("type"), c.type}});
    return out;
}

QJsonObject RealtimeTable::readable(const QJsonObject& record, const QByteArray& role) const {
    QJsonObject out;
    for (const Column& c : columns)
        if (c.readers.contains(role) && record.contains(c.name)) out.insert(c.name, record.value(c.name));
    return out;
}
