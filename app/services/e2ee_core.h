#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/services/decrypted_message_cache.h"
#include "app/services/file_signal_store.h"
#include "platform/async/completer.h"
#include "platform/async/errors.h"
#include "platform/async/observable.h"

class BackendClient;
class ChatSummary;
class Clock;
class LocalVault;
class Message;

// The encryption state of one signed-in user on this device: the Signal store, the decrypted-message
// cache, the lock that runs every cryptographic operation in call order, and whether this device
// holds the account's active keys. E2eeService wraps one; tests run several side by side.
class E2eeCore : public std::enable_shared_from_this<E2eeCore> {
    // Declared first: the reference below may be bound to it.
    std::unique_ptr<Observable<std::optional<bool>>> ownOwnership_;

public:
    static constexpr int kPrekeyBatch = 100;
    static constexpr int kPrekeyLow = 25;
    static constexpr int kFormatLevel = 4;

    // Ownership is written to the given observable, or to one of its own.
    E2eeCore(LocalVault& vault, BackendClient& backend, QString appSupportDir,
             Observable<std::optional<bool>>* ownership = nullptr);
    ~E2eeCore();
    E2eeCore(const E2eeCore&) = delete;
    E2eeCore& operator=(const E2eeCore&) = delete;

    Observable<std::optional<bool>>& ownership;

    // Starts once: opens the store and the cache and checks ownership. Callers share one start;
    // a failed one runs again at the next call.
    QCoro::Task<> ensureIdentity();
    QCoro::Task<bool> refreshOwnership();
    QCoro::Task<> takeOver();
    // Forgets the signed-in user; work still queued for that user fails.
    void clear();

    bool canRead(const ChatSummary& chat) const;
    bool canUse(const ChatSummary& chat) const;
    std::optional<QString> myPublicKey() const;
    // The signed-in user's id; throws when nobody is signed in.
    QString myId() const;
    QString keyFolder(const QString& userId) const;

    std::optional<QJsonObject> cached(const QString& key) const { return cache_.cached(key); }
    QCoro::Task<> rememberSent(QString id, QJsonObject payload,
                               std::optional<QDateTime> editedAt = std::nullopt);
    DecryptedMessageCache& cache() { return cache_; }
    // The open store, or none.
    std::shared_ptr<FileSignalStore> store() const { return store_; }

    // ---- Files and sealed values ----
    // A sealed blob is nonce (12) ‖ cipher text ‖ tag (16) under a key given as Base64.
    struct SealedFile {
        QByteArray blob;
        QString key;
    };
    // Under a fresh key, on a worker (files can be large).
    static QCoro::Task<SealedFile> encryptBytes(QByteArray plain);
    // Fails on a wrong key, a damaged blob or one shorter than 28 bytes.
    static QCoro::Task<QByteArray> decryptBytes(QByteArray blob, QString key);
    static QCoro::Task<QString> newKey();
    static QCoro::Task<QString> sealWithKey(QJsonObject value, QString key);
    // None on any failure.
    static QCoro::Task<std::optional<QJsonObject>> openWithKey(QString sealed, QString key);
    // "l1:" under this device's self key, made and saved at first use.
    QCoro::Task<QString> encryptForMe(QJsonObject value);
    QCoro::Task<std::optional<QJsonObject>> decryptForMe(std::optional<QString> text);
    // The sentence of a file that does not open under its key.
    static QString fileDecryptFailedText() { return QStringLiteral("No se pudo descifrar el archivo"); }

    // Runs the operation after every one queued before it; a failure never blocks the next.
    template <typename T>
    QCoro::Task<T> locked(std::function<QCoro::Task<T>()> operation);

    // --- Message payloads: sealing for a chat, opening a stored cipher text, one-to-one seals ---
    static constexpr char kNoRecipient[] = "Este chat no tiene destinatario";
    static constexpr char kSecretElsewhere[] = "Este chat secreto se creó en otro dispositivo";
    static constexpr char kPinChanged[] =
        "La clave de seguridad de esta persona ha cambiado. Crea un chat secreto nuevo.";
    static constexpr char kKeysElsewhere[] = "Tus chats cifrados están activos en otro dispositivo";
    static constexpr char kNotEncryptedYet[] = "Esta persona todavía no tiene el cifrado activado";
    static constexpr char kKeyChanged[] = "La clave de seguridad de esta persona ha cambiado";
    static constexpr int kPeerKeySeconds = 30;
    // Ages the published-identity cache; the system clock unless a test moves time.
    Clock* clock;

    QCoro::Task<QString> encryptPayload(ChatSummary chat, QJsonObject payload);
    QCoro::Task<std::optional<QJsonObject>> decryptPayload(ChatSummary chat, Message message);
    QCoro::Task<std::optional<QJsonObject>> _decrypt(ChatSummary chat, QString senderId,
                                                     std::optional<QString> cipher, QString cacheId,
                                                     std::optional<QDateTime> editedAt);
    QCoro::Task<QString> sealForUser(QString userId, QByteArray bytes, std::optional<QString> expectedKey);
    QCoro::Task<std::optional<QByteArray>> openFromUser(QString userId, QString pairText,
                                                        std::optional<QString> expectedKey);

    // --- Dead-man letters: sealed per recipient, released by the backend, opened with a key share ---
    // {"sealed": the letter under a fresh key, "key_share": that key sealed for the recipient}.
    QCoro::Task<QJsonObject> sealDeadManLetter(QString recipientId, QString text);
    QCoro::Task<> rememberDeadManLetter(QString letterId, QString text);
    // Fetches the key shares released to this user; never fails.
    QCoro::Task<> syncDeadManKeys();

    // The sentence of queued work whose user signed out.
    static QString signedOutText() {
        return QStringLiteral("Se cerró la sesión con la que se pidió esta operación");
    }

private:
    QCoro::Task<> runStart(std::shared_ptr<Completer<>> ready, quint64 epoch);
    QCoro::Task<> start(quint64 epoch);
    QCoro::Task<> checkOwnership(quint64 epoch);
    QCoro::Task<> publish(quint64 epoch);
    QCoro::Task<> topUpPrekeys(std::shared_ptr<FileSignalStore> store, QString me, quint64 epoch);
    void ensureEpoch(quint64 epoch) const;

    // Message payloads (e2ee_payload.cpp). A "cipher" is the peer's address in the store; a pin,
    // when set, is the identity the secret chat fixed.
    struct PairTarget {
        signal_protocol::Address address;
        std::optional<QString> pin;
    };
    QCoro::Task<PairTarget> _cipherFor(const ChatSummary& chat, bool forSending);
    QCoro::Task<PairTarget> _directCipher(const ChatSummary& chat, bool forSending);
    QCoro::Task<signal_protocol::Address> _pairCipher(QString userId, bool forSending);
    QCoro::Task<std::optional<QString>> _peerIdentity(QString userId);
    QCoro::Task<> claimBundle(QString userId, std::optional<QString> expectedKey, bool refreshOnMismatch,
                              const char* mismatchText);
    std::optional<QString> _otherOf(const ChatSummary& chat) const;
    QCoro::Task<QString> _pairEncrypt(QString userId, QByteArray bytes);
    QCoro::Task<QByteArray> _pairDecrypt(QString userId, QString pairText);
    QCoro::Task<QString> _groupEncrypt(ChatSummary chat, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> _groupDecrypt(ChatSummary chat, QString senderId, QString body);
    QCoro::Task<QSet<QString>> _memberIds(QString chatId);
    signal_protocol::SenderKeyName _senderName(const QString& chatId, const QString& senderId) const;
    QCoro::Task<QString> _selfEncrypt(QByteArray bytes);
    std::optional<QByteArray> _selfDecrypt(const QString& body) const;
    QCoro::Task<QByteArray> _selfKey();
    QCoro::Task<std::optional<QJsonObject>> keep(QByteArray bytes, QString cacheId,
                                                 std::optional<QDateTime> editedAt);
    void publishQuietly();
    // Dead-man letters (e2ee_dead_man.cpp); both run under the lock.
    QCoro::Task<> _fetchDeadKeys();
    QCoro::Task<std::optional<QJsonObject>> _openDeadLetter(QString senderId, QString body, QString cacheId);

    LocalVault& vault_;
    BackendClient& backend_;
    QString appSupportDir_;
    std::shared_ptr<FileSignalStore> store_;
    DecryptedMessageCache cache_;
    std::shared_ptr<Completer<>> ready_;
    std::shared_ptr<Completer<>> chain_;
    QHash<QString, std::pair<QString, QDateTime>> peerKeys_;
    // Letter ids whose released keys were already fetched in this run.
    QSet<QString> deadTried_;
    // Bumped by clear(): work begun for an earlier user sees it and stops.
    quint64 epoch_ = 0;
};

template <typename T>
QCoro::Task<T> E2eeCore::locked(std::function<QCoro::Task<T>()> operation) {
    auto previous = chain_;
    auto mine = std::make_shared<Completer<>>();
    chain_ = mine;
    const quint64 epoch = epoch_;
    co_await previous->future();
    struct Release {
        std::shared_ptr<Completer<>> done;
        ~Release() { done->complete(); }
    } release{mine};
    if (epoch != epoch_) throw UserError(signedOutText());
    if constexpr (std::is_void_v<T>) {
        co_await operation();
    } else {
        co_return co_await operation();
    }
}
