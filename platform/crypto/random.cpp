/*
 * Starts libsodium and hands out random bytes as a plain vector, as locked memory or as small
 * draws from a per-thread buffer.
 */
#include "platform/crypto/random.h"

#include <sodium.h>

#include <cstring>

namespace crypto {

void ensureInitialized() {
    // The static is set once even when threads race here. sodium_init gives 1 when the library
    // already runs, which counts as success; a failure is remembered and each later call throws.
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw CryptoError("libsodium could not start");
}

Bytes randomBytes(std::size_t count) {
    ensureInitialized();
    Bytes out(count);
    if (count > 0) randombytes_buf(out.data(), count);
    return out;
}

void randomNonce(std::uint8_t* out, std::size_t count) {
    struct Pool {
        std::uint8_t bytes[4096];
        std::size_t used = sizeof bytes;
    };
    thread_local Pool pool;
    if (count > sizeof pool.bytes) {
        randombytes_buf(out, count);
        return;
    }
    // A new pool counts as used up, so the first draw fills it. With 12-byte nonces 341 draws take
    // 4092 bytes; the next finds 4 left and refills.
    if (sizeof pool.bytes - pool.used < count) {
        ensureInitialized();
        randombytes_buf(pool.bytes, sizeof pool.bytes);
        pool.used = 0;
    }
    std::memcpy(out, pool.bytes + pool.used, count);
    // Each byte is handed out once.
    sodium_memzero(pool.bytes + pool.used, count);
    pool.used += count;
}

SecretBytes randomSecret(std::size_t count) {
    SecretBytes out(count);
    if (count > 0) randombytes_buf(out.data(), count);
    return out;
}

}  // namespace crypto
