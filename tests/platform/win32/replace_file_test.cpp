/*
 * Checks, with real files, that a finished temporary file can take the place of a target whether
 * or not the target exists, and that a failed attempt leaves the target's content as it was. The
 * tests work on the same two names, target and target.tmp, in a folder that is set up before each
 * test and emptied after it.
 */
#include "platform/win32/replace_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A fresh folder under the user's temporary folder, removed with its files afterwards.
class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH + 1] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
        // GetTempPathW returns a path ending in a backslash, so none is added here. The process id
        // keeps parallel runs apart, and a folder that already exists is accepted.
        dir_ = std::wstring(base) + L"velkaro-replace-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override {
        // RemoveDirectoryW removes only an empty folder, so the files go first. Deleting a name
        // that is not there simply fails, which is ignored.
        for (const auto* name : {L"target", L"target.tmp"}) DeleteFileW(path(name).c_str());
        RemoveDirectoryW(dir_.c_str());
    }

    std::wstring path(const wchar_t* name) const { return dir_ + L"\\" + name; }
    static void write(const std::wstring& file, const std::string& content) {
        // The stream closes when the function returns, so no handle of the test is open on the
        // file during the replacement.
        std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
        out << content;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::wstring& file) {
        std::ifstream in(std::filesystem::path(file), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static bool exists(const std::wstring& file) {
        return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    std::wstring dir_;
};

}  // namespace

// The case a plain rename refuses on Windows.
TEST_F(ReplaceFileTest, ReplacesAnExistingTarget) {
    // The old content is longer than the new, so overwriting without truncating would leave a tail
    // and fail the comparison.
    write(path(L"target"), "viejo contenido, más largo que el nuevo");
    write(path(L"target.tmp"), "nuevo");
    std::string error;
    ASSERT_TRUE(win32::replaceFile(path(L"target.tmp"), path(L"target"), &error)) << error;
    EXPECT_EQ(read(path(L"target")), "nuevo");
    EXPECT_FALSE(exists(path(L"target.tmp")));

    // And again over the file it just replaced.
    write(path(L"target.tmp"), "otra vez");
    ASSERT_TRUE(win32::replaceFile(path(L"target.tmp"), path(L"target"), &error)) << error;
    EXPECT_EQ(read(path(L"target")), "otra vez");
}

TEST_F(ReplaceFileTest, MovesIntoAMissingTarget) {
    write(path(L"target.tmp"), "primero");
    std::string error;
    ASSERT_TRUE(win32::replaceFile(path(L"target.tmp"), path(L"target"), &error)) << error;
    EXPECT_EQ(read(path(L"target")), "primero");
}

TEST_F(ReplaceFileTest, AMissingSourceFailsWithTheReasonAndLeavesTheTarget) {
    // Only the target is written; the absent target.tmp is what makes the call fail.
    write(path(L"target"), "intacto");
    std::string error;
    EXPECT_FALSE(win32::replaceFile(path(L"target.tmp"), path(L"target"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read(path(L"target")), "intacto");
}
