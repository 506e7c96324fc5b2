/*
 * Turns the JSON text of an announced change into a RealtimeRowChange, or into nothing when its id
 * or operation is unusable.
 */
#include "backend/gateway/realtime_row_change.h"

#include <QJsonDocument>

std::optional<RealtimeRowChange> RealtimeRowChange::fromJson(const QByteArray& json) {
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(json, &error).object();
    const QJsonValue id = o.value(QLatin1String("id"));
    const QString op = o.value(QLatin1String("op")).toString();
    // A quoted id such as "7", an id of 0 or a lower-case "insert" yields nothing. Malformed JSON
    // ends here too, having given an empty object above.
    if (error.error != QJsonParseError::NoError || !id.isDouble() || id.toDouble() < 1 ||
        !(op == QLatin1String("INSERT") || op == QLatin1String("UPDATE") || op == QLatin1String("DELETE")))
        return std::nullopt;
    RealtimeRowChange c;
    c.id = qint64(id.toDouble());
    c.schema = o.value(QLatin1String("schema")).toString();
    c.table = o.value(QLatin1String("table")).toString();
    c.op = op;
    c.record = o.value(QLatin1String("record")).toObject();
    c.oldKeys = o.value(QLatin1String("old_keys")).toObject();
    c.commitTimestamp = o.value(QLatin1String("at")).toString();
    return c;
}
