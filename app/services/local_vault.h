#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/completer.h"
#include "platform/crypto/secret_bytes.h"

class SecureStore;

// Encrypts the files the program keeps on disk (key store, message and chat caches) with
// ChaCha20-Poly1305 under one random 32-byte master key. The key lives in the envelope
// `velkaro_vault.json`, protected by DPAPI and, with an app-lock PIN, also wrapped under an
// Argon2id key of the PIN. Every encrypted read and write waits until the vault is open. The key
// is held once, in locked memory, and shared only with the operation running on it.
class LocalVault {
public:
    // Associated data of the PIN wrap and of the legacy keystore box. Envelopes already written
    // open only under these values: never change them.
    static constexpr char kPinLabel[] = "velkaro-vault-pin";
    static constexpr char kKeystoreLabel[] = "velkaro-keystore";
    static_assert(sizeof kPinLabel - 1 == 17 && sizeof kKeystoreLabel - 1 == 16);
    // The legacy keystore form kept its key here, in the secure store.
    static constexpr char kKeystoreKeyName[] = "velkaro_vault_os_key";

    static LocalVault& instance();
    // A vault in the given application-support folder (tests).
    LocalVault(QString appSupportDir, SecureStore& secureStore);
    LocalVault(const LocalVault&) = delete;
    LocalVault& operator=(const LocalVault&) = delete;

    // Reads or creates the envelope; opens the vault unless a PIN is needed. On failure (a
    // damaged envelope, DPAPI refusing it) it throws, and every waiting operation fails too.
    QCoro::Task<> open();
    bool hasPin() const;
    QString osProtection() const;
    // True when the PIN unwraps the master key; the first success opens the vault. Never throws.
    QCoro::Task<bool> verifyPin(QString pin);
    // The same, but fails when the envelope or the system's protection keeps the PIN from being
    // checked at all, so that only a real mismatch counts as a wrong PIN.
    QCoro::Task<bool> checkPin(QString pin);
    // Rewrites the envelope around the current key: under the PIN with a fresh salt, or without.
    QCoro::Task<> setPin(std::optional<QString> pin);
    // Forgets key and envelope and closes the vault. Operations waiting to open, queued behind
    // others or running fail; none of them lands under the next key.
    void reset();
    bool isOpen() const { return gate_->isCompleted() && masterKey_; }

    // Nothing when the file does not exist; fails when it is damaged, foreign or renamed.
    QCoro::Task<std::optional<QString>> readEncrypted(QString path);
    QCoro::Task<> writeEncrypted(QString path, QString text);
    QCoro::Task<> appendEncrypted(QString path, QString text);
    // Every readable record before the first damaged one; empty when the file does not exist.
    QCoro::Task<QStringList> readAppended(QString path);
    // The same in UTF-8, the form the text is sealed in: no conversion on either side. Reads still
    // fail on bytes that are not UTF-8.
    QCoro::Task<std::optional<QByteArray>> readEncryptedUtf8(QString path);
    QCoro::Task<> writeEncryptedUtf8(QString path, QByteArray text);
    QCoro::Task<> appendEncryptedUtf8(QString path, QByteArray text);
    QCoro::Task<QList<QByteArray>> readAppendedUtf8(QString path);
    QCoro::Task<> deleteFile(QString path);
    // Overwrites the file with zeros and deletes it; waits for nothing.
    static QCoro::Task<> shred(QString path);

    QString envelopeFile() const;

    // The sealed form of a text under the key, bound to `associated`, handed to `sink` piece by
    // piece: nonce, cipher text, tag. The text is encoded to UTF-8 and sealed a cache-sized piece
    // at a time, so no box-sized buffer and no second copy of the text is made. False when the
    // sink refused a piece.
    static bool sealTextTo(const crypto::SecretBytes& key, QStringView text, QByteArrayView associated,
                           const std::function<bool(QByteArrayView)>& sink);
    // The same for UTF-8 bytes, which are left as they are.
    static bool sealBytesTo(const crypto::SecretBytes& key, QByteArrayView plain, QByteArrayView associated,
                            const std::function<bool(QByteArrayView)>& sink);

private:
    using Key = std::shared_ptr<const crypto::SecretBytes>;
    using Generation = std::shared_ptr<std::atomic<quint64>>;
    using Sink = std::function<bool(QByteArrayView)>;
    // Seals the operation's text under the key, bound to the associated data, into the sink.
    using Sealing = std::function<bool(const crypto::SecretBytes&, QByteArrayView, const Sink&)>;

    struct LogState {
        qint64 size = 0;  // the file's size when last seen
        qint64 good = 0;  // the length of its readable records
    };

    // The reset generation the vault opened in.
    QCoro::Task<quint64> waitUntilOpen();
    // The key of that generation; fails once a reset came in between.
    Key keyFor(quint64 generation) const;
    QCoro::Task<> write(Key key, std::optional<QString> pin, quint64 generation);
    crypto::SecretBytes osUnwrap(const QJsonObject& envelope, QByteArray blob) const;
    void unwrap();
    void openGate(Key key);
    QCoro::Task<> serial(QString path, std::function<QCoro::Task<>()> operation);
    template <typename Text>
    QCoro::Task<std::optional<Text>> readAs(QString path);
    template <typename Text>
    QCoro::Task<QList<Text>> readAppendedAs(QString path);
    // Seals the text given (UTF-16, or UTF-8 bytes).
    static Sealing sealingOf(QString text);
    static Sealing sealingOf(QByteArray text);
    QCoro::Task<> writeSealed(QString path, Sealing seal);
    QCoro::Task<> appendSealed(QString path, Sealing seal);

    QString appSupportDir_;
    SecureStore& secureStore_;
    Key masterKey_;
    // Raised by every reset; workers read it too, to stop before they write under an erased key.
    Generation generation_ = std::make_shared<std::atomic<quint64>>(0);
    std::shared_ptr<Completer<>> gate_;
    std::optional<QJsonObject> envelope_;
    QString envelopeFile_;
    QHash<QString, std::shared_ptr<Completer<>>> queue_;
    QHash<QString, LogState> logs_;
    quint64 tempCounter_ = 0;
};
