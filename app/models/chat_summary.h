/*
 * Holds one chat-list entry as a value without setters: a Fields struct is filled in, handed to
 * the constructor and then read through const getters. JSON rows come in through fromMap. What the
 * constructor settles for some kinds of chat still holds afterwards, since f_ is private and
 * exposed as const. Two static hooks, shared by all summaries, look up decrypted text and file
 * details by message id, so they yield nothing until they have been set.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

#include "app/models/chat_kind.h"

// One chat as the signed-in user's chat list shows it.
class ChatSummary {
public:
    static constexpr char kRecordName[] = "ChatSummary";

    // Input for the constructor: a caller names the values it has and the rest keep these
    // defaults. The id has no useful default and stays empty unless set. To change one value of a
    // summary, copy fields(), edit the copy and build a new ChatSummary, so that the constructor's
    // rules are applied again.
    struct Fields {
        QString id{};
        ChatKind kind = ChatKind::group;
        QString title = QStringLiteral("Chat");
        std::optional<QString> avatarUrl{};
        std::optional<QString> otherUserId{};
        std::optional<QString> lastBody{};
        std::optional<QString> lastKind{};
        // Not optional like its neighbours: without a time this is a null QDateTime, so test
        // isValid() before using it.
        QDateTime lastAt{};
        std::optional<QString> lastSender{};
        int unread = 0;
        bool muted = false;
        bool pinned = false;
        QString role = QStringLiteral("member");
        int memberCount = 1;
        QString description{};
        std::optional<QString> inviteCode{};
        bool archived = false;
        std::optional<int> ttlSeconds{};
        // QMap::value() returns an empty string for a member id that is not in the map, so use
        // contains() to tell a missing key apart.
        QMap<QString, QString> secretKeys{};  // member id -> pinned identity key (Base64)
        QString status = QStringLiteral("accepted");
        std::optional<QString> otherStatus{};
        std::optional<QDateTime> clearedAt{};
        std::optional<QDateTime> mutedUntil{};
        int unreadMentions = 0;
        bool isProtected = false;
        std::optional<QString> communityId{};
        std::optional<QString> publicUsername{};
        bool e2ee = false;
        std::optional<QString> lastId{};
        bool lastDeleted = false;
        bool lastReadByOther = false;
    };

    struct SealedFile {
        QString name{};
        std::optional<QString> mime{};
    };
    using SealedTextHook = std::function<std::optional<QString>(const QString& messageId)>;
    using SealedFileHook = std::function<std::optional<SealedFile>(const QString& messageId)>;

    // Set once by the encryption service; they look a message id up among the payloads it
    // holds decrypted in memory. Empty until then.
    static SealedTextHook sealedTextOf;
    // An empty std::function throws std::bad_function_call when called, so test either hook before
    // use. Both are shared static state without a lock here.
    static SealedFileHook sealedFileOf;

    // A saved chat is always titled "Notas" and a secret chat is always encrypted.
    explicit ChatSummary(Fields fields);
    // Throws RowError when the id is missing or a value has the wrong type.
    static ChatSummary fromMap(const QJsonObject& row);

    // The getters that return references point into f_; copy the value if it must outlive the
    // summary or an assignment to it.
    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    ChatKind kind() const { return f_.kind; }
    const QString& title() const { return f_.title; }
    const std::optional<QString>& avatarUrl() const { return f_.avatarUrl; }
    const std::optional<QString>& otherUserId() const { return f_.otherUserId; }
    const std::optional<QString>& lastBody() const { return f_.lastBody; }
    const std::optional<QString>& lastKind() const { return f_.lastKind; }
    const QDateTime& lastAt() const { return f_.lastAt; }
    const std::optional<QString>& lastSender() const { return f_.lastSender; }
    int unread() const { return f_.unread; }
    bool muted() const { return f_.muted; }
    bool pinned() const { return f_.pinned; }
    const QString& role() const { return f_.role; }
    int memberCount() const { return f_.memberCount; }
    const QString& description() const { return f_.description; }
    const std::optional<QString>& inviteCode() const { return f_.inviteCode; }
    bool archived() const { return f_.archived; }
    std::optional<int> ttlSeconds() const { return f_.ttlSeconds; }
    const QMap<QString, QString>& secretKeys() const { return f_.secretKeys; }
    const QString& status() const { return f_.status; }
    const std::optional<QString>& otherStatus() const { return f_.otherStatus; }
    const std::optional<QDateTime>& clearedAt() const { return f_.clearedAt; }
    const std::optional<QDateTime>& mutedUntil() const { return f_.mutedUntil; }
    int unreadMentions() const { return f_.unreadMentions; }
    bool isProtected() const { return f_.isProtected; }
    const std::optional<QString>& communityId() const { return f_.communityId; }
    const std::optional<QString>& publicUsername() const { return f_.publicUsername; }
    bool e2ee() const { return f_.e2ee; }
    const std::optional<QString>& lastId() const { return f_.lastId; }
    bool lastDeleted() const { return f_.lastDeleted; }
    bool lastReadByOther() const { return f_.lastReadByOther; }

    // None of these takes a user id, unlike preview(); the record already describes the chat from
    // the signed-in user's side.
    bool isOneToOne() const;
    bool isOwner() const;
    bool isAdmin() const;
    bool isRequest() const;
    bool canPost() const;
    bool canPin() const;
    bool canSetTtl() const;
    bool canProtect() const;
    bool awaitingAcceptance() const;

    // The chat list's one-line subtitle, as seen by the user `myId`.
    QString preview(const QString& myId) const;

private:
    Fields f_;
};
