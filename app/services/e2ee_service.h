#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/observable.h"

class ChatSummary;
class E2eeCore;
class Message;

// The one process-wide service of end-to-end encryption, over the core of the signed-in user.
class E2eeService {
public:
    static E2eeService& instance();
    E2eeService(const E2eeService&) = delete;
    E2eeService& operator=(const E2eeService&) = delete;

    // null: undecided (also after clear); true: this device holds the account's active keys.
    Observable<std::optional<bool>> ownership;

    // Forgets every state of the signed-in user (sign-out, wipe, account opened elsewhere).
    void clear();

    QCoro::Task<> ensureIdentity();
    QCoro::Task<bool> refreshOwnership();
    QCoro::Task<> takeOver();
    bool canRead(const ChatSummary& chat) const;
    bool canUse(const ChatSummary& chat) const;
    std::optional<QString> myPublicKey() const;
    std::optional<QJsonObject> cached(const QString& key) const;
    QCoro::Task<> rememberSent(QString id, QJsonObject payload,
                               std::optional<QDateTime> editedAt = std::nullopt);

    // Safety numbers, key changes and plain search.
    static constexpr int kSearchPlainMax = 60;
    // 60 digits as 12 blocks of 5 separated by single blanks.
    static QString groupSafetyNumber(const QString& digits);
    // The same for both users of a pair of identity keys (Base64 texts).
    static QString safetyNumberOf(const QString& localId, const QString& localKey, const QString& remoteId,
                                  const QString& remoteKey);
    QCoro::Task<QString> safetyNumber(ChatSummary chat);
    QCoro::Task<QString> safetyNumberWith(QString userId, QString identityKey);
    QCoro::Task<QString> myIdentityKey();
    std::optional<QDateTime> keyChangedAt(const QString& userId) const;
    // Lower case without Spanish accents.
    static QString fold(const QString& text);
    // Ids of messages whose held plain text contains the folded query, newest first.
    QStringList searchPlain(const QString& foldedQuery) const;
    // --- Dead-man letters and the verification code ---
    static inline const QString kVerifyPrefix = QStringLiteral("velkaro-verify:v1:");
    // The text of the QR code another client scans to check this user's identity key.
    static QString verificationCode(const QString& myId, const QString& identityKey);
    QCoro::Task<QJsonObject> sealDeadManLetter(QString recipientId, QString text);
    QCoro::Task<> rememberDeadManLetter(QString letterId, QString text);
    QCoro::Task<> syncDeadManKeys();
    // Message search: whether the text, folded, contains the folded query (no folded copy made).
    static bool foldedContains(QStringView text, QStringView foldedQuery);
    // --- Message payloads ---
    QCoro::Task<QString> encryptPayload(ChatSummary chat, QJsonObject payload);
    QCoro::Task<std::optional<QJsonObject>> decryptPayload(ChatSummary chat, Message message);
    QCoro::Task<std::optional<QJsonObject>> _decrypt(ChatSummary chat, QString senderId,
                                                     std::optional<QString> cipher, QString cacheId,
                                                     std::optional<QDateTime> editedAt);
    QCoro::Task<QString> sealForUser(QString userId, QByteArray bytes, std::optional<QString> expectedKey);
    QCoro::Task<std::optional<QByteArray>> openFromUser(QString userId, QString pairText,
                                                        std::optional<QString> expectedKey);
    // ---- Files and sealed values (see E2eeCore) ----
    QCoro::Task<std::pair<QByteArray, QString>> encryptBytes(QByteArray plain);
    QCoro::Task<QByteArray> decryptBytes(QByteArray blob, QString key);
    QCoro::Task<QString> newKey();
    QCoro::Task<QString> sealWithKey(QJsonObject value, QString key);
    QCoro::Task<std::optional<QJsonObject>> openWithKey(QString sealed, QString key);
    QCoro::Task<QString> encryptForMe(QJsonObject value);
    QCoro::Task<std::optional<QJsonObject>> decryptForMe(std::optional<QString> text);

    // Made on first use, over the process-wide vault and backend client.
    E2eeCore& core();

private:
    E2eeService();

    std::shared_ptr<E2eeCore> core_;
};
