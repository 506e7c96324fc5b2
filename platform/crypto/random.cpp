#include "platform/crypto/random.h"

#include <sodium.h>

namespace crypto {

void ensureInitialized() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw CryptoError("libsodium could not start");
}

Bytes randomBytes(std::size_t count) {
    ensureInitialized();
    Bytes out(count);
    if (count > 0) randombytes_buf(out.data(), count);
    return out;
}

SecretBytes randomSecret(std::size_t count) {
    SecretBytes out(count);
    if (count > 0) randombytes_buf(out.data(), count);
    return out;
}

}  // namespace crypto
