/*
 * Hashes a whole buffer in one call and returns its 32-byte digest.
 */
#include "platform/crypto/sha256.h"

#include <sodium.h>

namespace crypto {

Bytes sha256(ByteView data) {
    ensureInitialized();
    Bytes out(kSha256Bytes);
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

}  // namespace crypto
