#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

// Key material with one owner: move-only, kept out of swap where the system allows it and zeroed when
// released, so no stray copy of a key stays readable after its holder is gone.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    SecretBytes(const std::uint8_t* data, std::size_t size);
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.data(), bytes.size()) {}
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // An explicit second copy, for the rare holder that must outlive the first one.
    SecretBytes clone() const { return SecretBytes(data_, size_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

    // Zeroes and frees the bytes now; the object is empty afterwards.
    void wipe();

    // Constant-time comparison.
    bool equals(std::span<const std::uint8_t> other) const;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace crypto
