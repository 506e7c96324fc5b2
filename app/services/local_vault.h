#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/completer.h"

class SecureStore;

// Encrypts the files the program keeps on disk (key store, message and chat caches) with
// ChaCha20-Poly1305 under one random 32-byte master key. The key lives in the envelope
// `velkaro_vault.json`, protected by DPAPI and, with an app-lock PIN, also wrapped under an
// Argon2id key of the PIN. Every encrypted read and write waits until the vault is open.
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
    // Rewrites the envelope around the current key: under the PIN with a fresh salt, or without.
    QCoro::Task<> setPin(std::optional<QString> pin);
    // Forgets key and envelope and closes the vault; operations still waiting fail.
    void reset();
    bool isOpen() const { return gate_->isCompleted() && !masterKey_.isEmpty(); }

    // Nothing when the file does not exist; fails when it is damaged, foreign or renamed.
    QCoro::Task<std::optional<QString>> readEncrypted(QString path);
    QCoro::Task<> writeEncrypted(QString path, QString text);
    QCoro::Task<> appendEncrypted(QString path, QString text);
    // Every readable record before the first damaged one; empty when the file does not exist.
    QCoro::Task<QStringList> readAppended(QString path);
    QCoro::Task<> deleteFile(QString path);
    // Overwrites the file with zeros and deletes it; waits for nothing.
    static QCoro::Task<> shred(QString path);

    QString envelopeFile() const;

private:
    struct LogState {
        qint64 size = 0;  // the file's size when last seen
        qint64 good = 0;  // the length of its readable records
    };

    QCoro::Task<QByteArray> waitUntilOpen();
    QCoro::Task<> write(QByteArray key, std::optional<QString> pin);
    QByteArray osUnwrap(const QJsonObject& envelope, const QByteArray& blob) const;
    void unwrap();
    void openGate(QByteArray key);
    QCoro::Task<> serial(QString path, std::function<QCoro::Task<>()> operation);

    QString appSupportDir_;
    SecureStore& secureStore_;
    QByteArray masterKey_;
    std::shared_ptr<Completer<>> gate_;
    std::optional<QJsonObject> envelope_;
    QString envelopeFile_;
    QHash<QString, std::shared_ptr<Completer<>>> queue_;
    QHash<QString, LogState> logs_;
    quint64 tempCounter_ = 0;
};
