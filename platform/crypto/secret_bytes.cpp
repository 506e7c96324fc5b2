/*
 * Holds key bytes in libsodium's guarded heap under a single owner. Construction allocates and
 * fills, a move hands over the pointer, and the destructor, move assignment and explicit release
 * all go through wipe(). An empty object is a null pointer with size zero, and the two are changed
 * together.
 */
#include "platform/crypto/secret_bytes.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/crypto/bytes.h"

namespace crypto {

namespace {

// sodium_malloc guards the allocation with inaccessible pages, locks it in memory where the system allows
// and zeroes it on sodium_free.
std::uint8_t* allocate(std::size_t size) {
    if (size == 0) return nullptr;
    ensureInitialized();
    auto* p = static_cast<std::uint8_t*>(sodium_malloc(size));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

SecretBytes::SecretBytes(std::size_t size) : data_(allocate(size)), size_(size) {
    // sodium_malloc does not hand out zeroed memory, so the promised zero fill is done here.
    if (data_) std::memset(data_, 0, size_);
}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : data_(allocate(size)), size_(size) {
    if (data_) std::memcpy(data_, data, size_);
}

SecretBytes::~SecretBytes() {
    wipe();
}

// The source is left null and empty, so its destructor has nothing to free.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this check a self-move would wipe the very bytes it is about to take.
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBytes::wipe() {
    if (data_) {
        sodium_memzero(data_, size_);
        sodium_free(data_);
    }
    // Clearing both lets wipe() run again, as the destructor does after an explicit call.
    data_ = nullptr;
    size_ = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
    // A length mismatch returns at once; only the contents are compared in constant time.
    if (other.size() != size_) return false;
    if (size_ == 0) return true;
    return sodium_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace crypto
