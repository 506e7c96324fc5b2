#include "app/models/contact.h"

#include "app/models/row_reader.h"

Contact Contact::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    // An empty recorded key is no verification (older rows cleared it to '' instead of null).
    std::optional<QString> verified = r.optText("verified_key");
    if (verified && verified->isEmpty()) verified.reset();
    return Contact({
        .contactId = r.text("contact_id"),
        .nickname = r.text("nickname", QString()),
        .verifiedKey = std::move(verified),
    });
}

Member Member::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Member({
        .userId = r.text("user_id"),
        .role = r.text("role", QStringLiteral("member")),
        .lastReadAt = r.time("last_read_at", QDateTime::fromMSecsSinceEpoch(0)),
        .tag = r.optText("tag"),
    });
}
