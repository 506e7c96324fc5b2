/*
 * Builds a Reaction from a row: a missing key throws RowError, while an empty text passes.
 */
#include "app/models/reaction.h"

#include "app/models/row_reader.h"

Reaction Reaction::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Reaction(
        {.messageId = r.text("message_id"), .userId = r.text("user_id"), .emoji = r.text("emoji")});
}
