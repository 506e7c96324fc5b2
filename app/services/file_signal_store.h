#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "platform/crypto/secret_bytes.h"
#include "platform/signal/signal_protocol.h"

class LocalVault;

// Which members already hold this user's sender key of one chat.
struct GroupSent {
    std::uint32_t keyId = 0;
    QSet<QString> recipients;
    // The identity key each recipient's share was sealed for; older stores have none.
    QHash<QString, QString> identities;
};

// The keys and sessions of the signed-in user, kept whole in memory and saved whole, sealed by the
// vault, as store.bin. Only the encryption service touches it, one operation at a time.
class FileSignalStore : public signal_protocol::ProtocolStore {
public:
    // Opens the file, or creates a new identity when it does not exist (and saves it).
    static QCoro::Task<std::unique_ptr<FileSignalStore>> open(LocalVault& vault, QString file);
    // Moves a plain store.json beside the file into it, then shreds store.json.
    static QCoro::Task<> migrateLegacy(LocalVault& vault, QString folder);
    // The stored JSON text; throws std::runtime_error when a required key is missing or mistyped.
    static std::unique_ptr<FileSignalStore> fromJson(LocalVault& vault, QString file, const QByteArray& text);
    static std::unique_ptr<FileSignalStore> create(LocalVault& vault, QString file);

    QCoro::Task<> save();
    // The exact text save() writes.
    QByteArray toJson() const;

    signal_protocol::SignalProtocol& protocol() { return *protocol_; }
    const QString& file() const { return file_; }

    std::uint32_t registrationId() const { return registrationId_; }
    std::uint32_t signedPrekeyId() const { return signedPrekeyId_; }
    std::uint32_t nextPrekeyId() const { return nextPrekeyId_; }
    void setNextPrekeyId(std::uint32_t id) { nextPrekeyId_ = id; }
    // Base64 of the 33-byte public identity key.
    QString identityKeyText() const;
    std::optional<QString> identityOf(const signal_protocol::Address& address) const;
    QStringList prekeyIds() const { return prekeys_.keys(); }

    void pin(const signal_protocol::Address& address, const QByteArray& publicKey);
    void unpin(const signal_protocol::Address& address);
    std::optional<GroupSent> groupSent(const QString& chatId) const;
    void setGroupSent(const QString& chatId, const GroupSent& sent);
    bool shareDone(const QString& token) const { return sharesDoneSet_.contains(token); }
    void markShareDone(const QString& token);
    std::optional<QDateTime> changedAt(const signal_protocol::Address& address) const;
    std::optional<QString> selfKey() const { return selfKey_; }
    void setSelfKey(QString key) { selfKey_ = std::move(key); }

    // ProtocolStore
    const crypto::SecretBytes& identityKeyPair() const override { return identityKeyPair_; }
    std::uint32_t localRegistrationId() const override { return registrationId_; }
    bool saveIdentity(const signal_protocol::Address& address, const QByteArray& publicKey) override;
    bool isTrustedIdentity(const signal_protocol::Address& address,
                           const QByteArray& publicKey) const override;
    std::optional<QByteArray> loadPreKey(std::uint32_t id) const override;
    void storePreKey(std::uint32_t id, const QByteArray& record) override;
    bool containsPreKey(std::uint32_t id) const override { return prekeys_.contains(QString::number(id)); }
    void removePreKey(std::uint32_t id) override { prekeys_.remove(QString::number(id)); }
    QString missingPreKeyText(std::uint32_t id) const override;
    std::optional<QByteArray> loadSignedPreKey(std::uint32_t id) const override;
    void storeSignedPreKey(std::uint32_t id, const QByteArray& record) override;
    bool containsSignedPreKey(std::uint32_t id) const override {
        return signedPrekeys_.contains(QString::number(id));
    }
    void removeSignedPreKey(std::uint32_t id) override { signedPrekeys_.remove(QString::number(id)); }
    QString missingSignedPreKeyText(std::uint32_t id) const override;
    std::optional<QByteArray> loadSession(const signal_protocol::Address& address) const override;
    void storeSession(const signal_protocol::Address& address, const QByteArray& record) override;
    bool containsSession(const signal_protocol::Address& address) const override;
    void deleteSession(const signal_protocol::Address& address) override { sessions_.remove(address.key()); }
    std::optional<QByteArray> loadSenderKey(const signal_protocol::SenderKeyName& name) const override;
    void storeSenderKey(const signal_protocol::SenderKeyName& name, const QByteArray& record) override;

private:
    FileSignalStore(LocalVault& vault, QString file);

    LocalVault& vault_;
    QString file_;
    crypto::SecretBytes identityKeyPair_;
    std::uint32_t registrationId_ = 0;
    std::uint32_t signedPrekeyId_ = 1;
    std::uint32_t nextPrekeyId_ = 1;
    QMap<QString, QString> prekeys_;
    QMap<QString, QString> signedPrekeys_;
    QMap<QString, QString> sessions_;
    QMap<QString, QString> identities_;
    QHash<QString, QByteArray> pins_;  // never saved
    QMap<QString, QString> identityChanges_;
    QMap<QString, QString> senderKeys_;
    QJsonObject groupSentByChat_;
    QStringList sharesDone_;
    QSet<QString> sharesDoneSet_;
    std::optional<QString> selfKey_;
    std::unique_ptr<signal_protocol::SignalProtocol> protocol_;
};
