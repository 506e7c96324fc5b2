#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>

#include "platform/crypto/secret_bytes.h"
#include "platform/signal/protocol_store.h"
#include "platform/signal/signal_error.h"

namespace signal_protocol {

struct Identity {
    crypto::SecretBytes keyPair;  // the library's serialised pair
    QByteArray publicKey;         // 33 bytes
};

struct PreKey {
    std::uint32_t id = 0;
    QByteArray record;     // serialised, holds the private key
    QByteArray publicKey;  // 33 bytes
};

struct SignedPreKeyPublic {
    std::uint32_t id = 0;
    QByteArray publicKey;  // 33 bytes
    QByteArray signature;
};

struct PreKeyBundle {
    std::uint32_t registrationId = 0;
    int deviceId = 1;
    std::optional<std::uint32_t> preKeyId;
    QByteArray preKey;  // empty without a one-time pre-key
    std::uint32_t signedPreKeyId = 0;
    QByteArray signedPreKey;
    QByteArray signedPreKeySignature;
    QByteArray identityKey;
};

struct CipherMessage {
    int type = 0;  // kPreKeyType or kSignalType
    QByteArray body;
};

// Key generation, sessions, ciphers and sender keys over one user's store. The library's objects
// stay inside; what crosses this interface is bytes. Not thread-safe: one user's work runs in order.
class SignalProtocol {
public:
    static constexpr int kSignalType = 2;
    static constexpr int kPreKeyType = 3;

    explicit SignalProtocol(ProtocolStore& store);
    ~SignalProtocol();
    SignalProtocol(const SignalProtocol&) = delete;
    SignalProtocol& operator=(const SignalProtocol&) = delete;

    static Identity generateIdentity();
    // From 1 to 16380.
    static std::uint32_t generateRegistrationId();
    static QByteArray publicKeyOf(const crypto::SecretBytes& identityKeyPair);
    static QByteArray generateSignedPreKey(const crypto::SecretBytes& identityKeyPair, std::uint32_t id,
                                           std::uint64_t timestampMs);
    static SignedPreKeyPublic signedPreKeyPublic(const QByteArray& record);
    // Ids ((start + i - 1) mod 16777214) + 1, as the library numbers a batch.
    static QList<PreKey> generatePreKeys(std::uint32_t start, unsigned count);
    // Whether the bytes read as a 33-byte public key.
    static bool isPublicKey(const QByteArray& key);
    // The numeric safety number of two identities (versioned, 5200 iterations).
    static QString fingerprint(const QString& localId, const QByteArray& localKey, const QString& remoteId,
                               const QByteArray& remoteKey);

    void processBundle(const Address& address, const PreKeyBundle& bundle);
    CipherMessage encrypt(const Address& address, const QByteArray& plain);
    QByteArray decrypt(const Address& address, const CipherMessage& message);

    // The distribution message of our sender key for the name; the key is made when there is none.
    QByteArray distributionMessage(const SenderKeyName& name);
    void processDistribution(const SenderKeyName& name, const QByteArray& distribution);
    QByteArray groupEncrypt(const SenderKeyName& name, const QByteArray& plain);
    QByteArray groupDecrypt(const SenderKeyName& name, const QByteArray& senderKeyMessage);
    static std::uint32_t senderKeyMessageId(const QByteArray& senderKeyMessage);
    static std::uint32_t distributionKeyId(const QByteArray& distribution);
    // Whether a serialised sender key record holds a state with the id; an empty record holds none.
    static bool senderKeyRecordHas(const QByteArray& record, std::uint32_t keyId);
    static QByteArray emptySenderKeyRecord();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace signal_protocol
