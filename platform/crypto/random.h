#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"

namespace crypto {

// Bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);

}  // namespace crypto
