/*
 * Drives window lookup, retitling and capture exclusion against real top-level windows that the
 * test process creates itself. The window class is registered once for the suite, each test makes
 * its windows through the fixture, and whatever a test leaves is destroyed before the next one.
 * That cleanup matters because the lookup can match by class alone, so a leftover window could be
 * found in place of the expected one.
 */
#include "platform/win32/main_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#ifndef WDA_EXCLUDEFROMCAPTURE
// Supplies the value only when the SDK headers in use do not define it.
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace {

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the export
// tells the two apart.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Top-level windows of the main window's class, never shown, destroyed with the fixture.
class MainWindowTest : public ::testing::Test {
protected:
    // Once per suite, because registering the same class name a second time in a process fails.
    static void SetUpTestSuite() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = win32::kMainWindowClass;
        ASSERT_NE(RegisterClassW(&wc), 0) << GetLastError();
    }

    void TearDown() override {
        // A test may already have destroyed some of these, so only handles that still name a
        // window are destroyed.
        for (HWND w : windows_)
            if (IsWindow(w)) DestroyWindow(w);
    }

    HWND make(const wchar_t* title) {
        HWND w = CreateWindowExW(0, win32::kMainWindowClass, title, WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(w, nullptr) << GetLastError();
        // Kept in creation order, so windows_[0] is the first window a test made.
        windows_.push_back(w);
        return w;
    }

    static std::wstring titleOf(HWND w) {
        wchar_t text[128] = {};
        GetWindowTextW(w, text, 128);
        return text;
    }

    std::vector<HWND> windows_;
};

}  // namespace

TEST_F(MainWindowTest, FoundByClassAndTitleThenRememberedUntilDestroyed) {
    make(L"Otra ventana");  // same class, other title: only the fallback
    HWND main = make(win32::kMainWindowTitle);
    win32::MainWindowFinder finder(win32::kMainWindowClass, win32::kMainWindowTitle);
    EXPECT_EQ(finder.find(), main);

    ASSERT_TRUE(win32::setWindowTitle(finder.find(), L"Calculadora"));
    EXPECT_EQ(titleOf(main), L"Calculadora");
    // The title no longer matches, and the other window shares the class, so only a remembered
    // handle can still give this one.
    EXPECT_EQ(finder.find(), main) << "remembered after the title changed";

    DestroyWindow(main);
    // With the titled window gone, the class fallback is left, and it reaches the first window
    // made.
    EXPECT_EQ(finder.find(), windows_[0]) << "a destroyed window is looked up again";
    DestroyWindow(windows_[0]);
    EXPECT_EQ(finder.find(), nullptr);
    EXPECT_FALSE(win32::setWindowTitle(nullptr, L"Calculadora"));
}

TEST_F(MainWindowTest, ProcessWideFinderRenamesByClassAlone) {
    HWND main = make(L"Calculadora");  // e.g. after a restart of the app library
    ASSERT_EQ(win32::mainWindow(), main);
    ASSERT_TRUE(win32::setWindowTitle(win32::mainWindow(), win32::kMainWindowTitle));
    EXPECT_EQ(titleOf(main), win32::kMainWindowTitle);
}

TEST_F(MainWindowTest, DisplayAffinityGivesTheDocumentedResults) {
    for (bool excluded : {true, false}) {
        // A null window has to be refused with the same error whether exclusion is switched on or
        // off.
        const win32::AffinityResult none = win32::setExcludedFromCapture(nullptr, excluded);
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(none.error, static_cast<unsigned long>(ERROR_INVALID_WINDOW_HANDLE));
    }

    HWND w = make(win32::kMainWindowTitle);
    for (bool excluded : {true, false}) {
        const win32::AffinityResult r = win32::setExcludedFromCapture(w, excluded);
        if (r.ok) {
            // Starts as neither expected value, so an output that was not written cannot pass as
            // WDA_NONE.
            DWORD affinity = 0xffff;
            ASSERT_TRUE(GetWindowDisplayAffinity(w, &affinity));
            EXPECT_EQ(affinity, static_cast<DWORD>(excluded ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE));
        } else {
            // Windows 10 2004 and later accept both values; Wine 8 refuses every window.
            EXPECT_TRUE(underWine()) << "refused with " << r.error;
            EXPECT_NE(r.error, 0ul) << "a refusal carries its error";
        }
    }

    DestroyWindow(w);
    // The handle is now stale; refusal is expected everywhere, the exact error code only outside
    // Wine.
    const win32::AffinityResult gone = win32::setExcludedFromCapture(w, true);
    EXPECT_FALSE(gone.ok);
    if (!underWine()) {
        EXPECT_EQ(gone.error, static_cast<unsigned long>(ERROR_INVALID_WINDOW_HANDLE));
    }
}
