/*
 * Encrypts and authenticates messages with libsodium's IETF ChaCha20-Poly1305. encrypt() and
 * decrypt() take the nonce from the caller, while the seal and open functions work on a box that
 * holds nonce, cipher text and tag in that order, with a fresh random nonce for each sealing.
 * Sealer produces the same parts piece by piece: construct it, call update() on the pieces in
 * order, then finish() once. Wrong key or nonce sizes throw CryptoError, whereas input that fails
 * to authenticate gives nullopt.
 */
#include "platform/crypto/aead.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto/random.h"

namespace crypto::aead {

// libsodium reads and writes these sizes through bare pointers, so a mismatch would overrun
// buffers; it stops the build instead.
static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);

namespace {

// Must run before the key or nonce reaches libsodium, which is given no length for either and
// would read past a short one.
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

// The caller must not use a nonce twice with the same key: that would reveal the XOR of the two
// messages and allow forged tags.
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
    // Without this check the unsigned subtraction below would wrap to a huge size. Input of
    // exactly kTagBytes is valid and decrypts to an empty message, which is not nullopt.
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
    // With a 12-byte nonce and a 16-byte tag, a 100-byte message gives a 128-byte box.
    Bytes box(kNonceBytes + plain.size() + kTagBytes);
    randomNonce(box.data(), kNonceBytes);
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    encryptInto(box.data() + kNonceBytes, key, nonce, plain, associated);
    return box;
}

std::optional<Bytes> open(ByteView key, ByteView box, ByteView associated) {
    // first() and subspan() require the box to be long enough, so its size is checked before
    // slicing.
    if (box.size() < kBoxOverhead) return std::nullopt;
    return decrypt(key, box.first(kNonceBytes), box.subspan(kNonceBytes), associated);
}

// The caller places the plain text after the first kNonceBytes bytes and leaves the last kTagBytes
// free; both margins are overwritten.
void sealInPlace(ByteView key, std::span<std::uint8_t> box, ByteView associated) {
    ensureInitialized();
    if (box.size() < kBoxOverhead) throw CryptoError("AEAD box too short");
    randomNonce(box.data(), kNonceBytes);
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    std::uint8_t* plain = box.data() + kNonceBytes;
    const std::size_t length = box.size() - kBoxOverhead;
    // libsodium allows the cipher text to overwrite the plain text exactly.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(plain, plain + length, nullptr, plain, length,
                                                       associated.data(), associated.size(), nullptr,
                                                       nonce.data(), key.data());
}

// The result points into box, so it lives only as long as that memory. The cipher text is
// overwritten, so a box can be opened only once.
std::optional<std::span<std::uint8_t>> openInPlace(ByteView key, std::span<std::uint8_t> box,
                                                   ByteView associated) {
    ensureInitialized();
    if (box.size() < kBoxOverhead) return std::nullopt;
    const ByteView nonce(box.data(), kNonceBytes);
    checkSizes(key, nonce);
    std::uint8_t* cipher = box.data() + kNonceBytes;
    const std::size_t length = box.size() - kBoxOverhead;
    // The tag is checked before the plain text is written; a refused box is zeroed.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(cipher, nullptr, cipher, length, cipher + length,
                                                           associated.data(), associated.size(), nonce.data(),
                                                           key.data()) != 0)
        return std::nullopt;
    return box.subspan(kNonceBytes, length);
}

namespace {

const std::uint8_t kZeros[16] = {};

// 20 bytes get 12 zeros; a multiple of 16, zero included, gets none.
void padTo16(crypto_onetimeauth_poly1305_state* mac, std::uint64_t length) {
    if (length % 16) crypto_onetimeauth_poly1305_update(mac, kZeros, 16 - length % 16);
}

void littleEndian(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

// The IETF construction: the first key-stream block keys Poly1305, the message is encrypted from
// block 1, and the tag covers associated data and cipher text, each padded to 16 bytes, then
// both lengths.
Sealer::Sealer(ByteView key, ByteView associated) : key_(key) {
    ensureInitialized();
    randomNonce(nonce_.data(), nonce_.size());
    checkSizes(key, nonce());
    std::uint8_t block0[64] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce_.data(), key_.data());
    crypto_onetimeauth_poly1305_init(&mac_, block0);
    // Whoever knows this one-time Poly1305 key can forge a tag for the message, so the stack copy
    // is wiped.
    sodium_memzero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&mac_, associated.data(), associated.size());
    associatedBytes_ = associated.size();
    padTo16(&mac_, associatedBytes_);
}

Sealer::~Sealer() {
    sodium_memzero(&mac_, sizeof mac_);
}

void Sealer::update(std::span<std::uint8_t> piece) {
    // Only the last non-empty piece may have an unaligned length, since the block counter below is
    // derived from whole 64-byte blocks.
    if (!piece.empty() && length_ % kPieceAlignment) throw CryptoError("AEAD piece after an unaligned one");
    // Block 0 is spent on the Poly1305 key, so after 128 bytes the next piece starts at block 3.
    crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), piece.size(), nonce_.data(),
                                       std::uint32_t(1 + length_ / 64), key_.data());
    // Runs after the encryption because the tag covers the cipher text, which has now replaced the
    // plain text in piece.
    crypto_onetimeauth_poly1305_update(&mac_, piece.data(), piece.size());
    length_ += piece.size();
}

std::array<std::uint8_t, kTagBytes> Sealer::finish() {
    // For 5 associated and 100 message bytes, the tag covers 16 + 112 + 16 = 144 bytes: both parts
    // padded, then the unpadded lengths 5 and 100.
    padTo16(&mac_, length_);
    std::uint8_t lengths[16];
    littleEndian(lengths, associatedBytes_);
    littleEndian(lengths + 8, length_);
    crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
    std::array<std::uint8_t, kTagBytes> tag{};
    crypto_onetimeauth_poly1305_final(&mac_, tag.data());
    return tag;
}

}  // namespace crypto::aead
