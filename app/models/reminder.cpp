/*
 * Builds a Reminder from a row: only the id is required, and an absent remind_at becomes the
 * current time.
 */
#include "app/models/reminder.h"

#include "app/models/row_reader.h"

Reminder Reminder::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Reminder({
        .id = r.text("id"),
        .messageId = r.optText("message_id"),
        .remindAt = r.time("remind_at"),
        .note = r.text("note", QString()),
    });
}
