#pragma once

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
// is too short or fails authentication (the bytes are then left as they were).
std::optional<std::span<std::uint8_t>> openInPlace(ByteView key, std::span<std::uint8_t> box,
                                                   ByteView associated = {});

}  // namespace crypto::aead
