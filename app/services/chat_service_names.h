#pragma once

#include <QString>

// Table, column and argument names the parts of ChatService share. Constants rather than literals:
// GCC cannot build a literal inside an expression that holds a co_await.
namespace chat_names {
inline const QString kAll = QStringLiteral("*");
inline const QString kId = QStringLiteral("id");
inline const QString kMessages = QStringLiteral("messages");
inline const QString kAttachments = QStringLiteral("attachments");
inline const QString kChatId = QStringLiteral("chat_id");
inline const QString kUserId = QStringLiteral("user_id");
inline const QString kMessageId = QStringLiteral("message_id");
inline const QString kBody = QStringLiteral("body");
inline const QString kCipher = QStringLiteral("cipher");
inline const QString kChatArg = QStringLiteral("p_chat");
}  // namespace chat_names
