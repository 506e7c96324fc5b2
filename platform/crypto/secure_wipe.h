#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crypto {

// Overwrites memory with zeros in a way the compiler may not drop.
void secureWipe(void* data, std::size_t size);

template <typename Container>
void secureWipe(Container& bytes) {
    if (!bytes.empty()) secureWipe(bytes.data(), bytes.size() * sizeof(bytes[0]));
}

}  // namespace crypto
