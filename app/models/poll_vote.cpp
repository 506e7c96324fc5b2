/*
 * Reads one user's poll choices from a row, keeping the usable indexes in the order given,
 * duplicates included.
 */
#include "app/models/poll_vote.h"

#include <QJsonArray>
#include <limits>

#include "app/models/row_reader.h"

PollVote PollVote::fromMap(const QJsonObject& row) {
    const RowReader r(row);
    Fields f{.messageId = r.text("message_id"), .userId = r.text("user_id"), .options = {}};
    const QJsonValue options = row.value(QLatin1String("options"));
    if (options.isArray()) {
        for (const QJsonValue& option : options.toArray()) {
            const auto index = looseInteger(option);
            // Checked before narrowing to int, where 4294967296 could otherwise turn into option
            // 0.
            if (index && *index >= 0 && *index <= std::numeric_limits<int>::max()) {
                f.options.append(static_cast<int>(*index));
            }
        }
    }
    return PollVote(std::move(f));
}
