#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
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
class LocalVault;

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

    LocalVault& vault_;
    BackendClient& backend_;
    QString appSupportDir_;
    std::shared_ptr<FileSignalStore> store_;
    DecryptedMessageCache cache_;
    std::shared_ptr<Completer<>> ready_;
    std::shared_ptr<Completer<>> chain_;
    QHash<QString, std::pair<QString, QDateTime>> peerKeys_;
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
