/*
 * Zeroes a buffer through libsodium and ignores null or empty ones.
 */
#include "platform/crypto/secure_wipe.h"

#include <sodium.h>

namespace crypto {

void secureWipe(void* data, std::size_t size) {
    if (data && size > 0) sodium_memzero(data, size);
}

}  // namespace crypto
