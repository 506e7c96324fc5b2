#include "platform/crypto/argon2id.h"

#include <sodium.h>

namespace crypto::argon2id {

static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);

Bytes deriveKey(ByteView password, ByteView salt, std::size_t length) {
    ensureInitialized();
    if (salt.size() != kSaltBytes) throw CryptoError("Argon2id salt must be 16 bytes");
    Bytes out(length);
    // An empty password still needs a valid pointer.
    static const char kEmpty = 0;
    const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
    if (crypto_pwhash(out.data(), out.size(), pw, password.size(), salt.data(), kIterations,
                      kMemoryKiB * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw CryptoError("Argon2id ran out of memory");
    return out;
}

}  // namespace crypto::argon2id
