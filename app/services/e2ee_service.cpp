/*
 * Passes encryption calls on to a single E2eeCore that is built when first needed. Operations that
 * do work go through core(), which creates it, while the const queries look at core_ directly and
 * answer false or no value as long as there is none. The constructor also installs two hooks on
 * ChatSummary, through which chat previews read the core's decrypted entries. The ownership
 * observable lives in the service and is handed to the core by address, so its observers stay
 * attached across clear().
 */
#include "app/services/e2ee_service.h"

#include <QStandardPaths>

#include "app/models/chat_summary.h"
#include "app/models/message.h"
#include "app/services/e2ee_core.h"
#include "app/services/local_vault.h"
#include "platform/backend/backend_client.h"

E2eeService& E2eeService::instance() {
    static E2eeService service;
    return service;
}

E2eeService::E2eeService() {
    // The chat list previews an encrypted chat's last message from what is held decrypted.
    ChatSummary::sealedTextOf = [](const QString& messageId) -> std::optional<QString> {
        // The hook asks for the instance when it runs, which must be after the constructor has
        // returned: entering instance() again during construction is undefined behaviour.
        auto& self = instance();
        if (!self.core_) return std::nullopt;
        const auto entry = self.core_->cached(messageId);
        // An entry without a text under "t" gives no value, which differs from an entry whose text
        // is empty.
        if (!entry || !entry->value(QStringLiteral("t")).isString()) return std::nullopt;
        return entry->value(QStringLiteral("t")).toString();
    };
    ChatSummary::sealedFileOf = [](const QString& messageId) -> std::optional<ChatSummary::SealedFile> {
        auto& self = instance();
        if (!self.core_) return std::nullopt;
        const auto entry = self.core_->cached(messageId);
        // Both tests are needed: value() of a missing key is undefined, and isNull() is false for
        // that. A missing name and a null name both mean that there is no file.
        if (!entry || !entry->contains(QStringLiteral("n")) || entry->value(QStringLiteral("n")).isNull()) {
            return std::nullopt;
        }
        ChatSummary::SealedFile file;
        file.name = entry->value(QStringLiteral("n")).toString();
        const QJsonValue mime = entry->value(QStringLiteral("m"));
        if (mime.isString()) file.mime = mime.toString();
        return file;
    };
}

E2eeCore& E2eeService::core() {
    if (!core_) {
        // clear() empties this object but leaves core_ set, so core() goes on returning the same
        // one.
        core_ = std::make_shared<E2eeCore>(LocalVault::instance(), BackendClient::instance(),
                                           QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                                           &ownership);
    }
    return *core_;
}

void E2eeService::clear() {
    if (core_) {
        core_->clear();
    } else {
        // Without a core nothing else would put ownership back to undecided, so it is done here.
        ownership.set(std::nullopt);
    }
}

QCoro::Task<> E2eeService::ensureIdentity() {
    // The forwarders are plain functions, not coroutines: they hand back the core's own task
    // without wrapping it in a second one.
    return core().ensureIdentity();
}
QCoro::Task<bool> E2eeService::refreshOwnership() {
    return core().refreshOwnership();
}
QCoro::Task<> E2eeService::takeOver() {
    return core().takeOver();
}
bool E2eeService::canRead(const ChatSummary& chat) const {
    return core_ && core_->canRead(chat);
}
bool E2eeService::canUse(const ChatSummary& chat) const {
    return core_ && core_->canUse(chat);
}
std::optional<QString> E2eeService::myPublicKey() const {
    return core_ ? core_->myPublicKey() : std::nullopt;
}
std::optional<QJsonObject> E2eeService::cached(const QString& key) const {
    return core_ ? core_->cached(key) : std::nullopt;
}
QCoro::Task<> E2eeService::rememberSent(QString id, QJsonObject payload, std::optional<QDateTime> editedAt) {
    return core().rememberSent(std::move(id), std::move(payload), std::move(editedAt));
}

QCoro::Task<QString> E2eeService::encryptPayload(ChatSummary chat, QJsonObject payload) {
    return core().encryptPayload(std::move(chat), std::move(payload));
}
QCoro::Task<std::optional<QJsonObject>> E2eeService::decryptPayload(ChatSummary chat, Message message) {
    return core().decryptPayload(std::move(chat), std::move(message));
}
QCoro::Task<std::optional<QJsonObject>> E2eeService::_decrypt(ChatSummary chat, QString senderId,
                                                              std::optional<QString> cipher, QString cacheId,
                                                              std::optional<QDateTime> editedAt) {
    // Several of these arguments are texts, so a swapped pair could compile unnoticed; keep the
    // order.
    return core()._decrypt(std::move(chat), std::move(senderId), std::move(cipher), std::move(cacheId),
                           std::move(editedAt));
}
QCoro::Task<QString> E2eeService::sealForUser(QString userId, QByteArray bytes,
                                              std::optional<QString> expectedKey) {
    return core().sealForUser(std::move(userId), std::move(bytes), std::move(expectedKey));
}
QCoro::Task<std::optional<QByteArray>> E2eeService::openFromUser(QString userId, QString pairText,
                                                                 std::optional<QString> expectedKey) {
    return core().openFromUser(std::move(userId), std::move(pairText), std::move(expectedKey));
}
