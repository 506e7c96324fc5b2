/*
 * Builds a folder from a JSON row, with an empty name and position 0 as fallbacks.
 */
#include "app/models/chat_folder.h"

#include "app/models/row_reader.h"

ChatFolder ChatFolder::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return ChatFolder({
        .id = r.text("id"),
        .name = r.text("name", QString()),
        .chatIds = r.textList("chat_ids"),
        .position = r.integer("position", 0),
    });
}
