/*
 * Checks the crypto wrappers in two ways: fixed vectors pin the AEAD, MAC, key derivation and hash
 * output byte for byte, and round trips under random keys cover the forms that pick their own
 * nonce. The helpers hex, bytes and range build the inputs. Refusal takes two shapes: a box that
 * does not authenticate opens to an empty optional, while a key, nonce or salt of the wrong size,
 * or too long an HKDF output, throws CryptoError. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/argon2id.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/crypto/sha256.h"

using crypto::Bytes;

namespace {

// Characters that are not hex digits are dropped first, so spaces may group the text: "0700 40"
// gives the bytes 07, 00, 40. An odd digit at the end is ignored, because the loop needs a full
// pair.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Both ends are included, so range(0x80, 0x9f) gives 32 bytes, a whole key. The counter is an int
// because a uint8_t would wrap from 255 to 0 and never get past a limit of 0xff.
Bytes range(std::uint8_t from, std::uint8_t to) {
    Bytes out;
    for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// RFC 8439, 2.8.2.
TEST(AeadTest, MatchesTheRfcVector) {
    const Bytes key = range(0x80, 0x9f);
    const Bytes nonce = hex("07000000 40414243 44454647");
    const Bytes aad = hex("50515253 c0c1c2c3 c4c5c6c7");
    const Bytes plain = bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    // The last literal is the 16-byte tag; the 114 bytes before it are the ciphertext, as long as
    // the plain text.
    const Bytes expected =
        hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(crypto::aead::encrypt(key, nonce, plain, aad), expected);
    EXPECT_EQ(crypto::aead::decrypt(key, nonce, expected, aad), plain);
}

TEST(AeadTest, SealedBoxLayoutAndRefusals) {
    const Bytes key = crypto::randomBytes(32);
    const Bytes plain = bytes("hola");
    const Bytes box = crypto::aead::seal(key, plain, bytes("store.bin"));
    // 12 bytes of nonce, 4 of text and 16 of tag make 32. This is an ASSERT because the iterator
    // arithmetic below needs those bytes to exist.
    ASSERT_EQ(box.size(), 12 + plain.size() + 16);
    // The box is the nonce followed by exactly what encrypt() gives under that nonce.
    const Bytes nonce(box.begin(), box.begin() + 12);
    EXPECT_EQ(Bytes(box.begin() + 12, box.end()),
              crypto::aead::encrypt(key, nonce, plain, bytes("store.bin")));
    EXPECT_EQ(crypto::aead::open(key, box, bytes("store.bin")), plain);

    // Fresh nonce every time.
    EXPECT_NE(crypto::aead::seal(key, plain, bytes("store.bin")), box);

    Bytes flipped = box;
    flipped.back() ^= 1;
    const Bytes otherKey = crypto::randomBytes(32);
    // Each case departs in one respect from the call that succeeded above. The 27-byte box is one
    // byte short of the 28 that nonce and tag need on their own, so it cannot hold even an empty
    // message.
    struct Case {
        const char* what;
        Bytes key;
        Bytes box;
        Bytes associated;
    } cases[] = {
        {"other associated data", key, box, bytes("messages.bin")},
        {"other key", otherKey, box, bytes("store.bin")},
        {"damaged tag", key, flipped, bytes("store.bin")},
        {"too short", key, Bytes(box.begin(), box.begin() + 27), bytes("store.bin")},
        {"empty", key, Bytes(), bytes("store.bin")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(crypto::aead::open(c.key, c.box, c.associated).has_value()) << c.what;

    // An empty text is still authenticated and costs 12 + 16 bytes. Comparing the optional with
    // Bytes() also requires it to hold a value, which keeps an empty message apart from a refusal.
    const Bytes empty = crypto::aead::seal(key, Bytes(), Bytes());
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(crypto::aead::open(key, empty), Bytes());
}

// The piecewise and in-place forms make the same boxes as the one-shot ones, whatever the split;
// the RFC vector's text crosses several 64-byte blocks.
TEST(AeadTest, PiecewiseAndInPlaceSealingMakeBoxesTheOneShotFormOpens) {
    const Bytes key = crypto::randomBytes(32);
    const Bytes aad = bytes("messages.log");
    Bytes plain;
    // The cast wraps at 256, so i = 37 gives 259 - 256 = 3. The pattern repeats only after 256
    // bytes, so neighbouring blocks differ and a mix-up between them would show.
    for (int i = 0; i < 300; ++i) plain.push_back(std::uint8_t(i * 7));
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;  // the last one takes the rest
    } cases[] = {
        {"one piece", {}},
        {"an empty last piece", {300}},
        {"block-sized pieces", {64, 64, 128}},
        {"an empty first piece", {0, 256}},
        {"three blocks, then the rest", {192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // update() encrypts the span it is given in place, so each case works on its own copy.
        Bytes work = plain;
        crypto::aead::Sealer sealer(key, aad);
        // The box is assembled in the order open() expects: the sealer's nonce, the ciphertext,
        // then the tag.
        Bytes box(sealer.nonce().begin(), sealer.nonce().end());
        std::size_t at = 0;
        for (std::size_t n : c.pieces) {
            sealer.update(std::span(work.data() + at, n));
            at += n;
        }
        // With pieces 64, 64 and 128 this call gets the last 300 - 256 = 44 bytes. With 300 it
        // gets none, and an empty update must be accepted even after a partial block.
        sealer.update(std::span(work.data() + at, work.size() - at));
        box.insert(box.end(), work.begin(), work.end());
        // Taken after the last update, since the tag covers the whole ciphertext.
        const auto tag = sealer.finish();
        box.insert(box.end(), tag.begin(), tag.end());
        EXPECT_EQ(crypto::aead::open(key, box, aad), plain);
        EXPECT_FALSE(crypto::aead::open(key, box, bytes("store.bin")).has_value());
    }
    // After a piece that is not a whole number of blocks, only the end may come.
    crypto::aead::Sealer sealer(key, aad);
    Bytes work = plain;
    sealer.update(std::span(work.data(), 10));
    EXPECT_THROW(sealer.update(std::span(work.data() + 10, 10)), crypto::CryptoError);

    // In place: nonce ‖ plain ‖ room for the tag becomes the box; opening gives the plain text back
    // inside it; a damaged one does not open.
    Bytes inPlace(12 + plain.size() + 16);
    // The text goes in at offset 12, leaving the front for the nonce and the last 16 bytes for the
    // tag.
    std::copy(plain.begin(), plain.end(), inPlace.begin() + 12);
    crypto::aead::sealInPlace(key, inPlace, aad);
    EXPECT_EQ(crypto::aead::open(key, inPlace, aad), plain);
    // Damage goes into a copy, because the intact box is opened below. Byte 20 is ciphertext byte
    // 8, so this covers a changed text where the earlier test changed the tag.
    Bytes damaged = inPlace;
    damaged[20] ^= 1;
    EXPECT_FALSE(crypto::aead::openInPlace(key, damaged, aad).has_value());
    auto opened = crypto::aead::openInPlace(key, inPlace, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
}

TEST(AeadTest, WrongKeySizeThrows) {
    // One byte short of the 32-byte key. The next call has a good key but an 8-byte nonce where 12
    // are needed.
    EXPECT_THROW(crypto::aead::seal(Bytes(31, 0), bytes("x")), crypto::CryptoError);
    EXPECT_THROW(crypto::aead::encrypt(Bytes(32, 0), Bytes(8, 0), bytes("x")), crypto::CryptoError);
}

// RFC 4231 cases 1 and 6 (a key longer than the block) and RFC 5869 cases 1 and 3 (empty salt and info).
TEST(MacTest, MatchesTheRfcVectors) {
    EXPECT_EQ(crypto::hmacSha256(Bytes(20, 0x0b), bytes("Hi There")),
              hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    // A 131-byte key is first hashed down to 32 bytes, a branch the 20-byte key above does not
    // reach.
    EXPECT_EQ(
        crypto::hmacSha256(Bytes(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
        hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));

    // 42 bytes take two HMAC outputs, 32 + 10, so both the chaining and the cut of the last block
    // are checked.
    EXPECT_EQ(crypto::hkdfSha256(Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    EXPECT_EQ(crypto::hkdfSha256(Bytes(22, 0x0b), Bytes(), Bytes(), 42),
              hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    // HKDF numbers its 32-byte blocks with one byte, so 255 * 32 = 8160 bytes is the limit and
    // 8161 must be refused.
    EXPECT_THROW(crypto::hkdfSha256(Bytes(22, 0x0b), Bytes(), Bytes(), 255 * 32 + 1), crypto::CryptoError);
}

TEST(HashTest, Sha256) {
    EXPECT_EQ(crypto::sha256(bytes("abc")),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(crypto::sha256(Bytes()),
              hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// Stored wrap keys depend on these parameters: a change must show up here.
TEST(Argon2idTest, ParametersArePinned) {
    const Bytes salt = range(0x00, 0x0f);
    const Bytes key = crypto::argon2id::deriveKey(bytes("1234"), salt);
    EXPECT_EQ(key, hex("fd2f78617f352bccb028644658898796b04bbedaa07d06ee028bbf0fef35f068"));
    // The same password and salt must give the same key again, or a key derived later would not
    // match the stored data.
    EXPECT_EQ(crypto::argon2id::deriveKey(bytes("1234"), salt), key);
    EXPECT_NE(crypto::argon2id::deriveKey(bytes("1235"), salt), key);
    // An empty password is accepted and still gives a full-length key; a salt one byte short of 16
    // is not.
    EXPECT_EQ(crypto::argon2id::deriveKey(Bytes(), salt).size(), 32u);
    EXPECT_THROW(crypto::argon2id::deriveKey(bytes("1234"), Bytes(15, 0)), crypto::CryptoError);
}

TEST(RandomTest, FreshBytesAndWipe) {
    Bytes a = crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal 32-byte draws are so unlikely that a match means the generator repeats itself.
    EXPECT_NE(a, crypto::randomBytes(32));
    EXPECT_TRUE(crypto::randomBytes(0).empty());
    crypto::secureWipe(a);
    // Wiping clears the contents but keeps the size.
    EXPECT_EQ(a, Bytes(32, 0));
}

}  // namespace
