#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/crypto/secret_bytes.h"

namespace signal_protocol {

struct Address {
    QString name;
    int deviceId = 1;
    // "<name>.<device>", the key of sessions, identities and pins.
    QString key() const { return name + QLatin1Char('.') + QString::number(deviceId); }
};

struct SenderKeyName {
    QString groupId;
    Address sender;
    // "<group>::<sender>::<device>".
    QString key() const {
        return groupId + QStringLiteral("::") + sender.name + QStringLiteral("::") +
               QString::number(sender.deviceId);
    }
};

// The keys and sessions of one user, called back by the library. Records are the library's own
// serialised forms; public keys are 33 bytes (type byte 5 and the Curve25519 key).
class ProtocolStore {
public:
    virtual ~ProtocolStore() = default;

    // The library's serialised identity key pair.
    virtual const crypto::SecretBytes& identityKeyPair() const = 0;
    virtual std::uint32_t localRegistrationId() const = 0;
    // True when the key differs from the one saved before (also when there was none).
    virtual bool saveIdentity(const Address& address, const QByteArray& publicKey) = 0;
    virtual bool isTrustedIdentity(const Address& address, const QByteArray& publicKey) const = 0;

    // None makes the library fail with an invalid-key-id error; missingPreKeyText names it.
    virtual std::optional<QByteArray> loadPreKey(std::uint32_t id) const = 0;
    virtual void storePreKey(std::uint32_t id, const QByteArray& record) = 0;
    virtual bool containsPreKey(std::uint32_t id) const = 0;
    virtual void removePreKey(std::uint32_t id) = 0;
    virtual QString missingPreKeyText(std::uint32_t id) const = 0;

    virtual std::optional<QByteArray> loadSignedPreKey(std::uint32_t id) const = 0;
    virtual void storeSignedPreKey(std::uint32_t id, const QByteArray& record) = 0;
    virtual bool containsSignedPreKey(std::uint32_t id) const = 0;
    virtual void removeSignedPreKey(std::uint32_t id) = 0;
    virtual QString missingSignedPreKeyText(std::uint32_t id) const = 0;

    // None: the library starts a new empty record.
    virtual std::optional<QByteArray> loadSession(const Address& address) const = 0;
    virtual void storeSession(const Address& address, const QByteArray& record) = 0;
    virtual bool containsSession(const Address& address) const = 0;
    virtual void deleteSession(const Address& address) = 0;

    virtual std::optional<QByteArray> loadSenderKey(const SenderKeyName& name) const = 0;
    virtual void storeSenderKey(const SenderKeyName& name, const QByteArray& record) = 0;
};

}  // namespace signal_protocol
