/*
 * Reads a user profile from a row and decides whether the user counts as online.
 */
#include "app/models/profile.h"

#include "app/models/row_reader.h"

Profile Profile::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    Fields f;
    f.id = r.text("id");
    f.username = r.optText("username");
    const std::optional<QString> display = r.optText("display_name");
    // A missing or blank display name falls back to the username, then to a fixed word.
    if (display && !display->trimmed().isEmpty()) {
        f.displayName = *display;
    } else {
        f.displayName = f.username.value_or(QStringLiteral("Usuario"));
    }
    f.avatarUrl = r.optText("avatar_url");
    f.bio = r.text("bio", QString());
    f.lastSeen = r.optTime("last_seen");
    f.showLastSeen = r.boolean("show_last_seen", true);
    f.readReceipts = r.boolean("read_receipts", true);
    f.isBot = r.boolean("is_bot", false);
    return Profile(std::move(f));
}

bool Profile::isOnline(const QDateTime& now) const {
    if (!f_.lastSeen) return false;
    // 119999 ms gives 1 and counts as online; 120000 ms gives 2 and does not.
    const qint64 minutes = f_.lastSeen->msecsTo(now) / 60000;  // truncated toward zero
    return minutes < 2;
}
