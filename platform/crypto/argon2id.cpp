/*
 * Turns a password and a salt into key bytes with libsodium's Argon2id. Both entry points size
 * their output first and let one shared routine fill it, so they differ only in where the key
 * lives: an ordinary vector or guarded memory.
 */
#include "platform/crypto/argon2id.h"

#include <sodium.h>

namespace crypto::argon2id {

static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);

namespace {

void derive(std::uint8_t* out, std::size_t length, ByteView password, ByteView salt) {
    ensureInitialized();
    if (salt.size() != kSaltBytes) throw CryptoError("Argon2id salt must be 16 bytes");
    // An empty password still needs a valid pointer.
    static const char kEmpty = 0;
    const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
    // The limit is passed in bytes: 19456 * 1024 = 19922944. Both cost settings feed into the
    // result, so changing either gives a different key for the same password and salt.
    if (crypto_pwhash(out, length, pw, password.size(), salt.data(), kIterations, kMemoryKiB * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw CryptoError("Argon2id ran out of memory");
}

}  // namespace

Bytes deriveKey(ByteView password, ByteView salt, std::size_t length) {
    Bytes out(length);
    derive(out.data(), out.size(), password, salt);
    return out;
}

SecretBytes deriveSecretKey(ByteView password, ByteView salt, std::size_t length) {
    SecretBytes out(length);
    derive(out.data(), out.size(), password, salt);
    return out;
}

}  // namespace crypto::argon2id
