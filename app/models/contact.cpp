#include "app/models/contact.h"

#include "app/models/row_reader.h"

Contact Contact::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    return Contact({
        .contactId = r.text("contact_id"),
        .nickname = r.text("nickname", QString()),
        .verifiedKey = r.optText("verified_key"),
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
