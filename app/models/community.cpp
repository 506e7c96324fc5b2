/*
 * Turns JSON rows into the three community record types. Each fromMap wraps the row in a
 * RowReader, reads keys by name and passes the finished Fields to the constructor. A key read
 * without a default is required; the others fall back or stay unset.
 */
#include "app/models/community.h"

#include "app/models/row_reader.h"

Community Community::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    // Designated initialisers must follow the order in which Fields declares its members, so
    // reorder both together.
    return Community({
        .id = r.text("id"),
        .name = r.text("name", QString()),
        .description = r.text("description", QString()),
        .ownerId = r.text("owner_id"),
        .announcementId = r.optText("announcement_id"),
        .chats = r.integer("chats", 0),
    });
}

CommunityChat CommunityChat::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return CommunityChat({
        .id = r.text("id"),
        .title = r.text("title", QString()),
        .members = r.integer("members", 0),
        .joined = r.boolean("joined", false),
        .isAnnouncement = r.boolean("is_announcement", false),
    });
}

PublicChat PublicChat::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return PublicChat({
        .id = r.text("id"),
        .kind = r.text("kind", QStringLiteral("channel")),
        .title = r.text("title", QString()),
        .username = r.text("username", QString()),
        .avatarUrl = r.optText("avatar_url"),
        .members = r.integer("members", 0),
        .joined = r.boolean("joined", false),
    });
}
