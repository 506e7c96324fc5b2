#include "platform/crypto/aead.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto/random.h"

namespace crypto::aead {

static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);

namespace {

void checkSizes(ByteView key, ByteView nonce) {
    if (key.size() != kKeyBytes) throw CryptoError("AEAD key must be 32 bytes");
    if (nonce.size() != kNonceBytes) throw CryptoError("AEAD nonce must be 12 bytes");
}

// Writes cipher text ‖ tag to out, which has room for plain.size() + kTagBytes bytes.
void encryptInto(std::uint8_t* out, ByteView key, ByteView nonce, ByteView plain, ByteView associated) {
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), associated.data(),
                                              associated.size(), nullptr, nonce.data(), key.data());
}

}  // namespace

Bytes encrypt(ByteView key, ByteView nonce, ByteView plain, ByteView associated) {
    ensureInitialized();
    checkSizes(key, nonce);
    Bytes out(plain.size() + kTagBytes);
    encryptInto(out.data(), key, nonce, plain, associated);
    return out;
}

std::optional<Bytes> decrypt(ByteView key, ByteView nonce, ByteView cipherAndTag, ByteView associated) {
    ensureInitialized();
    checkSizes(key, nonce);
    if (cipherAndTag.size() < kTagBytes) return std::nullopt;
    Bytes out(cipherAndTag.size() - kTagBytes);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, cipherAndTag.data(),
                                                  cipherAndTag.size(), associated.data(), associated.size(),
                                                  nonce.data(), key.data()) != 0)
        return std::nullopt;
    return out;
}

Bytes seal(ByteView key, ByteView plain, ByteView associated) {
    ensureInitialized();
    Bytes box(kNonceBytes + plain.size() + kTagBytes);
    randombytes_buf(box.data(), kNonceBytes);
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    encryptInto(box.data() + kNonceBytes, key, nonce, plain, associated);
    return box;
}

std::optional<Bytes> open(ByteView key, ByteView box, ByteView associated) {
    if (box.size() < kBoxOverhead) return std::nullopt;
    return decrypt(key, box.first(kNonceBytes), box.subspan(kNonceBytes), associated);
}

void sealInPlace(ByteView key, std::span<std::uint8_t> box, ByteView associated) {
    ensureInitialized();
    if (box.size() < kBoxOverhead) throw CryptoError("AEAD box too short");
    randombytes_buf(box.data(), kNonceBytes);
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    std::uint8_t* plain = box.data() + kNonceBytes;
    const std::size_t length = box.size() - kBoxOverhead;
    // libsodium allows the cipher text to overwrite the plain text exactly.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(plain, plain + length, nullptr, plain, length,
                                                       associated.data(), associated.size(), nullptr,
                                                       nonce.data(), key.data());
}

std::optional<std::span<std::uint8_t>> openInPlace(ByteView key, std::span<std::uint8_t> box,
                                                   ByteView associated) {
    ensureInitialized();
    if (box.size() < kBoxOverhead) return std::nullopt;
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    std::uint8_t* cipher = box.data() + kNonceBytes;
    const std::size_t length = box.size() - kBoxOverhead;
    // The tag is checked before anything is written.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(cipher, nullptr, cipher, length, cipher + length,
                                                           associated.data(), associated.size(), nonce.data(),
                                                           key.data()) != 0)
        return std::nullopt;
    return box.subspan(kNonceBytes, length);
}

}  // namespace crypto::aead
