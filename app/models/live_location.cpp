/*
 * Reads a live-location row, requiring the ids and coordinates.
 */
#include "app/models/live_location.h"

#include "app/models/row_reader.h"

LiveLocation LiveLocation::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    // Taken once so both fallbacks match; a missing live_until then reads as already ended, since
    // isLive needs a later time.
    const QDateTime now = QDateTime::currentDateTime();
    return LiveLocation({
        .messageId = r.text("message_id"),
        .userId = r.text("user_id"),
        .lat = r.real("lat"),
        .lng = r.real("lng"),
        .liveUntil = r.time("live_until", now),
        .updatedAt = r.time("updated_at", now),
    });
}
