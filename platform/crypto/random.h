#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace crypto {

// Bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);
// Random bytes for nonces, drawn from a per-thread pool that the system refills: a system call
// per nonce would cost more than sealing a small message. Nonces are public; only their
// uniqueness matters, which random 96-bit values give. Not for keys.
void randomNonce(std::uint8_t* out, std::size_t count);
// A fresh random key, drawn straight into locked memory.
SecretBytes randomSecret(std::size_t count);

}  // namespace crypto
