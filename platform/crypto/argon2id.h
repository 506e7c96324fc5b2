#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/bytes.h"
#include "platform/crypto/secret_bytes.h"

// Argon2id password hashing as used to derive wrap keys from short secrets.
namespace crypto::argon2id {

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
// Parallelism is always 1 in libsodium's implementation.
inline constexpr std::uint64_t kIterations = 2;
inline constexpr std::size_t kMemoryKiB = 19456;

// Slow on purpose (tens of milliseconds): call it from a worker thread.
Bytes deriveKey(ByteView password, ByteView salt, std::size_t length = kKeyBytes);
// The same, derived straight into locked memory.
SecretBytes deriveSecretKey(ByteView password, ByteView salt, std::size_t length = kKeyBytes);

}  // namespace crypto::argon2id
