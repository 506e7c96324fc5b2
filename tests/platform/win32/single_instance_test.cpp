/*
 * Covers what a second start of the program relies on: detecting the first through a named mutex,
 * bringing its window forward, and arriving at the same channel name. Several mutex objects within
 * one process stand for several processes, which works because the name refers to one system-wide
 * kernel object. The window test registers a class of its own to stay clear of other windows.
 */
#include "platform/win32/single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/main_window.h"

namespace {

// A name of this test's own, so a real instance on the machine is never involved.
std::wstring testMutexName() {
    return L"Local\\VelkaroTest.SingleInstance." + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

TEST(SingleInstance, TheFirstHoldsTheMutexUntilItEnds) {
    const std::wstring name = testMutexName();
    {
        // The inner block bounds the lifetimes: a named mutex disappears with its last handle, so
        // the check after the block needs all of these closed.
        win32::InstanceMutex first(name.c_str());
        ASSERT_TRUE(first.held()) << GetLastError();
        EXPECT_FALSE(first.anotherRuns());
        win32::InstanceMutex second(name.c_str());
        ASSERT_TRUE(second.held());
        EXPECT_TRUE(second.anotherRuns());
        // Closing gives up only this object's handle. The first still has its own, so the third
        // must again see another holder.
        second.close();
        EXPECT_FALSE(second.held());
        EXPECT_FALSE(second.anotherRuns());
        win32::InstanceMutex third(name.c_str());
        EXPECT_TRUE(third.anotherRuns()) << "the first still holds it";
    }
    win32::InstanceMutex again(name.c_str());
    EXPECT_FALSE(again.anotherRuns()) << "gone with its holders";
    EXPECT_EQ(std::wstring(win32::kSingleInstanceMutex), L"Local\\VelkaroApp.SingleInstance");
}

TEST(SingleInstance, TheRunningWindowIsRestoredAndBroughtForward) {
    constexpr wchar_t kClass[] = L"VelkaroSingleInstanceTestWindow";
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ASSERT_NE(RegisterClassW(&wc), 0) << GetLastError();

    EXPECT_FALSE(win32::bringRunningInstanceToFront(kClass, win32::kMainWindowTitle)) << "no window yet";
    // The same class as the window created later, so the title is what separates the two.
    HWND other = CreateWindowExW(0, kClass, L"Calculadora", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr) << GetLastError();
    // Under another title (the disguise) it is not the running program's window.
    EXPECT_FALSE(win32::bringRunningInstanceToFront(kClass, win32::kMainWindowTitle));

    HWND window = CreateWindowExW(0, kClass, win32::kMainWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    // Minimised first, so that a restore shows up as a change in IsIconic.
    ShowWindow(window, SW_SHOWMINIMIZED);
    ASSERT_TRUE(IsIconic(window));
    EXPECT_TRUE(win32::bringRunningInstanceToFront(kClass, win32::kMainWindowTitle));
    EXPECT_FALSE(IsIconic(window));
    DestroyWindow(window);
    DestroyWindow(other);
}

TEST(SingleInstance, ChannelNameIsPerSessionAndUser) {
    const std::wstring name = win32::instanceChannelName();
    // Separate processes must work out the same name on their own, so repeated calls have to
    // agree.
    EXPECT_EQ(name, win32::instanceChannelName());
    const std::wstring prefix = L"VelkaroApp.SingleInstance.";
    ASSERT_EQ(name.rfind(prefix, 0), 0u);
    // Room for the longest Windows user name, 256 characters, and its terminator.
    wchar_t user[257] = {};
    DWORD length = 257;
    ASSERT_TRUE(GetUserNameW(user, &length));
    EXPECT_NE(name.find(std::wstring(L".") + user), std::wstring::npos);
}
