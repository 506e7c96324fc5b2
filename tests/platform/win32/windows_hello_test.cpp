/*
 * Checks how raw Windows Hello answers become the program's own values, then calls the real
 * availability check and prompt. What the system answers depends on the machine, so those tests
 * mostly check that outcome and HRESULT agree, and pin an exact outcome only under Wine or for a
 * missing window. The availability check also runs on threads in different COM apartments to show
 * that it leaves each as it found it.
 */
#include "platform/win32/windows_hello.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

using win32::HelloAvailability;

namespace {

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Runs the check on a fresh thread that first enters the given apartment (or none), and tells
// whether that thread's apartment is as it was afterwards.
struct ThreadRun {
    win32::HelloCheck check;
    bool apartmentKept = false;
};

// A negative value means entering no apartment. The thread is new because an apartment belongs to
// a thread, and the test runner's own may already be in one.
ThreadRun checkOnThread(int apartment) {
    ThreadRun run;
    std::thread([&] {
        // The negative case short-circuits, so CoInitializeEx is not called at all before the
        // check.
        const bool entered = apartment >= 0 && SUCCEEDED(CoInitializeEx(nullptr, apartment));
        run.check = win32::checkHelloAvailability();
        // S_FALSE means the thread was already initialised in this mode. S_OK would show that the
        // check had undone the thread's own initialisation, and a changed mode gives an error.
        if (entered) {
            // Still in the same apartment: entering it again only counts up.
            run.apartmentKept = CoInitializeEx(nullptr, apartment) == S_FALSE;
            // Two calls, because S_FALSE counts as a successful initialisation too: one balances
            // the probe, the other the first entry.
            CoUninitialize();
            CoUninitialize();
        } else {
            // The check undid its own initialisation: the thread may choose any apartment now.
            const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // S_OK is returned only for a first initialisation, so anything left behind by the
            // check would give S_FALSE or a mode error instead.
            run.apartmentKept = hr == S_OK;
            if (SUCCEEDED(hr)) CoUninitialize();
        }
    }).join();
    return run;
}

}  // namespace

TEST(WindowsHello, RuntimeValuesMapOntoOurs) {
    // The values 5 and -1 lie outside the known range of 0 to 4 and must end as Failed, not as
    // Available.
    const struct {
        std::int32_t raw;
        HelloAvailability expected;
    } cases[] = {
        {0, HelloAvailability::Available},
        {1, HelloAvailability::DeviceNotPresent},
        {2, HelloAvailability::NotConfiguredForUser},
        {3, HelloAvailability::DisabledByPolicy},
        {4, HelloAvailability::DeviceBusy},
        {5, HelloAvailability::Failed},
        {-1, HelloAvailability::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::helloAvailabilityOf(c.raw), c.expected) << c.raw;
}

TEST(WindowsHello, AnswerIsConsistentAndLeavesTheApartmentAlone) {
    // COINIT_MULTITHREADED is 0, so "no apartment" has to be a negative number.
    for (int apartment : {-1, int(COINIT_MULTITHREADED), int(COINIT_APARTMENTTHREADED)}) {
        const ThreadRun run = checkOnThread(apartment);
        const win32::HelloCheck& c = run.check;
        EXPECT_TRUE(run.apartmentKept) << "apartment " << apartment;
        // Failing HRESULTs have the top bit set and are therefore negative as signed numbers.
        if (c.availability == HelloAvailability::NoVerifier || c.availability == HelloAvailability::Failed)
            EXPECT_LT(c.hresult, 0) << "a failure carries its HRESULT";
        else
            EXPECT_EQ(c.hresult, 0);
        // Wine has no user-consent verifier: the check must say unavailable, not hang or crash.
        if (underWine()) {
            EXPECT_FALSE(c.available());
            EXPECT_EQ(c.availability, HelloAvailability::NoVerifier) << std::hex << c.hresult;
        }
    }
}

TEST(WindowsHello, VerificationAnswersMapOntoOurs) {
    using win32::HelloOutcome;
    // Here 5 has a meaning of its own, unlike in the availability table; the fallback to Failed
    // starts at 7.
    const struct {
        std::int32_t raw;
        HelloOutcome expected;
    } cases[] = {
        {0, HelloOutcome::Verified},
        {1, HelloOutcome::DeviceNotPresent},
        {2, HelloOutcome::NotConfiguredForUser},
        {3, HelloOutcome::DisabledByPolicy},
        {4, HelloOutcome::DeviceBusy},
        {5, HelloOutcome::RetriesExhausted},
        {6, HelloOutcome::Canceled},
        {7, HelloOutcome::Failed},
        {-1, HelloOutcome::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::helloOutcomeOf(c.raw), c.expected) << c.raw;
}

TEST(WindowsHello, PromptNeedsAWindowAndUnderWineReportsNoVerifier) {
    const win32::HelloVerification unowned = win32::requestHelloVerification(nullptr, L"Desbloquear Velkaro");
    EXPECT_FALSE(unowned.verified());
    EXPECT_EQ(unowned.outcome, win32::HelloOutcome::Failed);
    // The Win32 error 1400 wrapped as an HRESULT, 0x80070578.
    EXPECT_EQ(unowned.hresult, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));

    // STATIC is a system class, so nothing has to be registered for an owner window.
    HWND window = CreateWindowExW(0, L"STATIC", L"Velkaro", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    // Written by the thread below and read only after its join.
    win32::HelloVerification owned;
    // Off the window's thread, as the program asks it.
    std::thread([&] { owned = win32::requestHelloVerification(window, L"Desbloquear Velkaro"); }).join();
    DestroyWindow(window);
    if (owned.outcome == win32::HelloOutcome::NoVerifier || owned.outcome == win32::HelloOutcome::Failed) {
        EXPECT_LT(owned.hresult, 0) << "a failure carries its HRESULT";
    }
    if (underWine()) {
        EXPECT_FALSE(owned.verified());
        EXPECT_EQ(owned.outcome, win32::HelloOutcome::NoVerifier) << std::hex << owned.hresult;
    }
}
