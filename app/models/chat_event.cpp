/*
 * Builds events and answers from JSON rows and decides from the clock whether an event is over or
 * its call can be joined.
 */
#include "app/models/chat_event.h"

#include "app/models/row_reader.h"

ChatEvent ChatEvent::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return ChatEvent({
        .id = r.text("id"),
        .chatId = r.text("chat_id"),
        .createdBy = r.text("created_by"),
        .title = r.text("title", QString()),
        .description = r.text("description", QString()),
        .location = r.text("location", QString()),
        .startsAt = r.time("starts_at"),
        .endsAt = r.optTime("ends_at"),
        .isCall = r.boolean("is_call", false),
        .video = r.boolean("video", false),
        .cancelled = r.boolean("cancelled", false),
    });
}

bool ChatEvent::isPast(const QDateTime& now) const {
    // With no end, an event starting at 18:00 is past only after 20:00, not at that very moment.
    const QDateTime end = f_.endsAt.value_or(f_.startsAt.addSecs(2 * 3600));
    return end < now;
}

bool ChatEvent::callOpen(const QDateTime& now) const {
    if (!f_.isCall || f_.cancelled) return false;
    // The assumed length is an hour more than in isPast(), so an 18:00 call without an end is both
    // past and still open at 20:30.
    const QDateTime end = f_.endsAt.value_or(f_.startsAt.addSecs(3 * 3600));
    return now > f_.startsAt.addSecs(-10 * 60) && now < end;
}

Rsvp Rsvp::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Rsvp({
        .eventId = r.text("event_id"),
        .userId = r.text("user_id"),
        .status = r.text("status", QStringLiteral("going")),
    });
}
