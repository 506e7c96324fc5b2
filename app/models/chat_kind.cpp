/*
 * Converts chat kinds to and from their text names. A new kind must be added to both functions, or
 * its name would read back as a group.
 */
#include "app/models/chat_kind.h"

ChatKind chatKindFromName(const std::optional<QString>& name) {
    if (!name) return ChatKind::group;
    if (*name == QLatin1String("saved")) return ChatKind::saved;
    if (*name == QLatin1String("direct")) return ChatKind::direct;
    if (*name == QLatin1String("channel")) return ChatKind::channel;
    if (*name == QLatin1String("secret")) return ChatKind::secret;
    // "group" has no test of its own because it shares the fallback.
    return ChatKind::group;
}

QString chatKindName(ChatKind kind) {
    switch (kind) {
        case ChatKind::saved:
            return QStringLiteral("saved");
        case ChatKind::direct:
            return QStringLiteral("direct");
        case ChatKind::group:
            return QStringLiteral("group");
        case ChatKind::channel:
            return QStringLiteral("channel");
        case ChatKind::secret:
            return QStringLiteral("secret");
    }
    // Reached only by a value outside the enum.
    return QStringLiteral("group");
}
