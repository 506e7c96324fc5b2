/*
 * Builds a Sticker from a row: the three texts are required, and an absent animated flag means
 * false.
 */
#include "app/models/sticker.h"

#include "app/models/row_reader.h"

Sticker Sticker::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Sticker({
        .id = r.text("id"),
        .packId = r.text("pack_id"),
        .path = r.text("path"),
        .animated = r.boolean("animated", false),
    });
}
