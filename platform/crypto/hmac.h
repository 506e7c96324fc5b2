#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"

namespace crypto {

// HMAC-SHA256 with a key of any length.
Bytes hmacSha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869): extract with the salt (an empty salt means 32 zero bytes), then expand
// to `length` bytes, at most 255 * 32.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

}  // namespace crypto
