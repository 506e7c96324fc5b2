/*
 * Builds a Story from a row: id and user_id are required, an absent kind means "text", and an
 * absent created_at becomes the current time.
 */
#include "app/models/story.h"

#include "app/models/row_reader.h"

Story Story::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Story({
        .id = r.text("id"),
        .userId = r.text("user_id"),
        .kind = r.text("kind", QStringLiteral("text")),
        .body = r.optText("body"),
        .mediaPath = r.optText("media_path"),
        .bg = r.optText("bg"),
        .createdAt = r.time("created_at"),
    });
}
