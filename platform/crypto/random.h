#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace crypto {

// Bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);
// A fresh random key, drawn straight into locked memory.
SecretBytes randomSecret(std::size_t count);

}  // namespace crypto
