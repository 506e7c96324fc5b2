#pragma once

#include <QString>
#include <optional>

// The kinds of chat, in this order.
enum class ChatKind { saved, direct, group, channel, secret };

// Exact, case-sensitive names; a missing or unknown name reads as a group.
ChatKind chatKindFromName(const std::optional<QString>& name);
QString chatKindName(ChatKind kind);
