/*
 * Builds a ScheduledMessage from a row: only the id is required; body falls back to empty, send_at
 * to now.
 */
#include "app/models/scheduled_message.h"

#include "app/models/row_reader.h"

ScheduledMessage ScheduledMessage::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return ScheduledMessage({
        .id = r.text("id"),
        .body = r.text("body", QString()),
        .sendAt = r.time("send_at"),
    });
}
