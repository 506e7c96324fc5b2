#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/crypto/bytes.h"

// ChaCha20-Poly1305 in its IETF form (32-byte key, 12-byte nonce, 16-byte tag).
namespace crypto::aead {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// A sealed box is nonce ‖ cipher text ‖ tag.
inline constexpr std::size_t kBoxOverhead = kNonceBytes + kTagBytes;

// Cipher text ‖ tag under the given nonce.
Bytes encrypt(ByteView key, ByteView nonce, ByteView plain, ByteView associated = {});
// The plain text, or nothing when the tag does not match.
std::optional<Bytes> decrypt(ByteView key, ByteView nonce, ByteView cipherAndTag, ByteView associated = {});

// Seals under a fresh random nonce: nonce ‖ cipher text ‖ tag.
Bytes seal(ByteView key, ByteView plain, ByteView associated = {});
// Opens a sealed box; nothing when it is too short or fails authentication.
std::optional<Bytes> open(ByteView key, ByteView box, ByteView associated = {});

// The same without a second buffer. `box` is nonce ‖ plain ‖ room for the tag: the nonce is drawn
// and the plain text is sealed where it lies.
void sealInPlace(ByteView key, std::span<std::uint8_t> box, ByteView associated = {});
// Opens nonce ‖ cipher text ‖ tag where it lies; the plain text inside `box`, or nothing when it
// is too short or fails authentication (the cipher text may then be cleared).
std::optional<std::span<std::uint8_t>> openInPlace(ByteView key, std::span<std::uint8_t> box,
                                                   ByteView associated = {});

// Seals a message handed over piece by piece, into the same box `seal` makes: nonce(), then the
// pieces encrypted in place, then finish()'s tag. Large messages stay in cache this way and need
// no box-sized buffer. The key is referenced, not copied: it must outlive the sealer.
class Sealer {
public:
    Sealer(ByteView key, ByteView associated);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    ByteView nonce() const { return {nonce_.data(), nonce_.size()}; }
    // Every piece but the last must be a multiple of kPieceAlignment bytes long.
    static constexpr std::size_t kPieceAlignment = 64;
    void update(std::span<std::uint8_t> piece);
    std::array<std::uint8_t, kTagBytes> finish();

private:
    ByteView key_;
    std::array<std::uint8_t, kNonceBytes> nonce_{};
    crypto_onetimeauth_poly1305_state mac_{};
    std::uint64_t associatedBytes_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace crypto::aead
