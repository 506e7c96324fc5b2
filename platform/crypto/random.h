#pragma once

#include "platform/crypto/bytes.h"

#include <cstddef>

namespace crypto {

// Bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);

}  // namespace crypto
