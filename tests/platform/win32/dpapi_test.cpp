#include "platform/win32/dpapi.h"

#include <gtest/gtest.h>

// wincrypt.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <functional>
#include <string>

using win32::Bytes;

namespace {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// What another program protecting for the same user would store: same data, its own entropy.
Bytes protectedByAnotherProgram(const Bytes& data, const std::string& entropy) {
    Bytes copy = data;
    std::string ent = entropy;
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB extra{static_cast<DWORD>(ent.size()), reinterpret_cast<BYTE*>(ent.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, ent.empty() ? nullptr : &extra, nullptr, nullptr, 1, &out)) return {};
    Bytes blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

TEST(DpapiTest, RoundTrips) {
    const Bytes secret = bytes(std::string("\x00\x01 clave maestra \xff", 18));
    const Bytes blob = win32::dpapiProtect(secret);
    EXPECT_GT(blob.size(), secret.size());
    EXPECT_EQ(win32::dpapiUnprotect(blob), secret);

    const Bytes big(64 * 1024, 0x5a);
    EXPECT_EQ(win32::dpapiUnprotect(win32::dpapiProtect(big)), big);
}

TEST(DpapiTest, EmptyInputRoundTrips) {
    const Bytes blob = win32::dpapiProtect(Bytes());
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(win32::dpapiUnprotect(blob), Bytes());
}

// The blob is bound to our entropy: the same user's blobs of other programs (other entropy or
// none) do not open, and neither does a damaged one.
TEST(DpapiTest, RefusesForeignAndDamagedBlobs) {
    const Bytes secret = bytes("secreto");
    const Bytes good = win32::dpapiProtect(secret);
    // The signature at the end; Wine does not check every header field, Windows does.
    Bytes damaged = good;
    damaged.back() ^= 0x40;

    const Bytes ours = protectedByAnotherProgram(secret, win32::kDpapiEntropy);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(win32::dpapiUnprotect(ours), secret);

    struct Case {
        const char* what;
        Bytes blob;
    } cases[] = {
        {"other entropy", protectedByAnotherProgram(secret, "otra-aplicacion")},
        {"no entropy", protectedByAnotherProgram(secret, "")},
        {"damaged", damaged},
        {"cut short", Bytes(good.begin(), good.end() - 8)},
        {"not a blob", bytes("no es un blob de DPAPI")},
        {"empty", Bytes()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { win32::dpapiUnprotect(c.blob); }), "Windows no pudo abrir la clave local")
            << c.what;
}

TEST(DpapiTest, SentencesAndEntropyArePinned) {
    EXPECT_STREQ(win32::kDpapiProtectFailed, "Windows no pudo proteger la clave local");
    EXPECT_STREQ(win32::kDpapiUnprotectFailed, "Windows no pudo abrir la clave local");
    EXPECT_STREQ(win32::kDpapiEntropy, "velkaro-dpapi-entropy");
}

}  // namespace
