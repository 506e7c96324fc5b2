#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Misuse of a primitive (a key of the wrong size, the library failing to start).
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Starts libsodium once; every wrapper calls it.
void ensureInitialized();

}  // namespace crypto
