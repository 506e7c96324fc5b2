/*
 * Turns JSON rows into calls and call links, supplying defaults for some columns. A link without
 * an approval column counts as needing approval, the stricter choice.
 */
#include "app/models/call_info.h"

#include "app/models/row_reader.h"

CallInfo CallInfo::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return CallInfo({
        .id = r.text("id"),
        .chatId = r.text("chat_id"),
        .startedBy = r.text("started_by"),
        .video = r.boolean("video", false),
        .startedAt = r.time("started_at"),
        .endedAt = r.optTime("ended_at"),
    });
}

CallLink CallLink::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return CallLink({
        .id = r.text("id"),
        .code = r.text("code"),
        .name = r.text("name", QString()),
        .approval = r.boolean("approval", true),
    });
}

QString CallLink::displayName() const {
    // A name made only of spaces counts as none. name() still returns the stored text untrimmed.
    const QString trimmed = f_.name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Llamada de Velkaro") : trimmed;
}
