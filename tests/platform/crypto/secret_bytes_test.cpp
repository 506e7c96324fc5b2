/*
 * Checks that a secret buffer has a single owner: a move hands over the storage itself, clone()
 * makes a separate buffer, and wipe() leaves the object empty.
 */
#include "platform/crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

using crypto::SecretBytes;

namespace {

constexpr std::array<std::uint8_t, 4> kKey{1, 2, 3, 4};

TEST(SecretBytesTest, MoveLeavesOneOwnerAndCloneIsIndependent) {
    SecretBytes a(kKey);
    const std::uint8_t* storage = a.data();
    SecretBytes b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.data(), storage);  // moved, not copied
    EXPECT_TRUE(b.equals(kKey));

    SecretBytes c = b.clone();
    EXPECT_NE(c.data(), b.data());
    c.data()[0] = 9;
    EXPECT_TRUE(b.equals(kKey));
    EXPECT_FALSE(c.equals(kKey));

    SecretBytes d(2);
    d = std::move(c);  // the old two bytes are released, c is empty
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(d.size(), 4u);
}

TEST(SecretBytesTest, ComparisonAndWipe) {
    SecretBytes s(kKey);
    // The shorter array matches as far as it goes, so only the length can reject it; the other
    // differs in its last byte, so the comparison must reach the end.
    const std::array<std::uint8_t, 3> shorter{1, 2, 3};
    const std::array<std::uint8_t, 4> other{1, 2, 3, 5};
    EXPECT_FALSE(s.equals(shorter));
    EXPECT_FALSE(s.equals(other));
    // A buffer made from a size alone starts as zeros.
    EXPECT_TRUE(SecretBytes(3).equals(std::array<std::uint8_t, 3>{0, 0, 0}));
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.equals(std::span<const std::uint8_t>{}));
    s.wipe();  // twice is harmless
}

}  // namespace
