/*
 * Computes HMAC-SHA256 in one call and builds HKDF on top of it. The extract step is a single HMAC
 * keyed by the salt; the expand step chains further HMACs, each fed with the block before it. Hash
 * state, the extracted key and the working blocks are wiped before returning, while the returned
 * bytes are the caller's to wipe.
 */
#include "platform/crypto/hmac.h"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/secure_wipe.h"
#include "platform/crypto/sha256.h"

namespace crypto {

Bytes hmacSha256(ByteView key, ByteView data) {
    ensureInitialized();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    Bytes out(kSha256Bytes);
    crypto_auth_hmacsha256_final(&state, out.data());
    secureWipe(&state, sizeof state);
    return out;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    // The block counter is a single byte starting at 1, so it can number 255 blocks of 32 bytes,
    // 8160 in all.
    if (length > 255 * kSha256Bytes) throw CryptoError("HKDF output too long");
    const Bytes zeroSalt(kSha256Bytes, 0);
    Bytes prk = hmacSha256(salt.empty() ? ByteView(zeroSalt) : salt, inputKey);

    Bytes out;
    out.reserve(length);
    Bytes block;
    Bytes input;
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        // T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i)
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        secureWipe(block);
        block = hmacSha256(prk, input);
        // The last block may be cut: for a length of 42 the first round adds 32 bytes and the
        // second only 10.
        const std::size_t take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    secureWipe(prk);
    secureWipe(block);
    secureWipe(input);
    return out;
}

}  // namespace crypto
