#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <optional>

#include "app/models/row_error.h"
#include "platform/log/log_sink.h"

// One unreadable row must not fail a whole list or stream: it is logged (by the record's
// name and the key at fault, never its values) and left out.
template <typename Record>
std::optional<Record> readRow(const QJsonValue& row) {
    if (!row.isObject()) {
        logLine(QStringLiteral("datos: fila de %1 descartada: no es un mapa")
                    .arg(QLatin1String(Record::kRecordName)));
        return std::nullopt;
    }
    try {
        return Record::fromMap(row.toObject());
    } catch (const RowError& e) {
        logLine(QStringLiteral("datos: fila de %1 descartada: %2")
                    .arg(QLatin1String(Record::kRecordName), QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

template <typename Record>
QList<Record> readRows(const QJsonArray& rows) {
    QList<Record> out;
    out.reserve(rows.size());
    for (const QJsonValue& row : rows) {
        if (auto record = readRow<Record>(row)) out.append(std::move(*record));
    }
    return out;
}
