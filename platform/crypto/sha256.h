#pragma once

#include "platform/crypto/bytes.h"

#include <cstddef>

namespace crypto {

inline constexpr std::size_t kSha256Bytes = 32;

Bytes sha256(ByteView data);

}  // namespace crypto
