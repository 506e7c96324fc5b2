/*
 * Declares one-shot SHA-256 and the digest size that HMAC shares.
 */
#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"

namespace crypto {

inline constexpr std::size_t kSha256Bytes = 32;

Bytes sha256(ByteView data);

}  // namespace crypto
