#pragma once

#include <cstdint>
#include <string>

// Whether Windows Hello (the Windows runtime's user-consent verifier) can verify the user here.
// No Qt: built with MinGW and tested under Wine. Other systems have no verifier and say so.
namespace win32 {

enum class HelloAvailability {
    Available,
    // The verifier's own answers.
    DeviceNotPresent,
    NotConfiguredForUser,
    DisabledByPolicy,
    DeviceBusy,
    // No verifier could be reached: no Windows runtime or no such class (older Windows, Wine,
    // other systems).
    NoVerifier,
    // The verifier was reached but its answer failed, was unknown or did not come in time.
    Failed,
};

struct HelloCheck {
    HelloAvailability availability = HelloAvailability::NoVerifier;
    // The HRESULT of the call that failed, for NoVerifier and Failed; 0 otherwise.
    std::int32_t hresult = 0;

    bool available() const { return availability == HelloAvailability::Available; }
};

// The runtime's UserConsentVerifierAvailability value (0 to 4) as ours; anything else is Failed.
HelloAvailability helloAvailabilityOf(std::int32_t raw);

// Asks the verifier and waits for its answer (a few seconds at most): call it off the UI thread.
HelloCheck checkHelloAvailability();

enum class HelloOutcome {
    Verified,
    // The verifier's own answers.
    DeviceNotPresent,
    NotConfiguredForUser,
    DisabledByPolicy,
    DeviceBusy,
    RetriesExhausted,
    Canceled,
    // As for the availability check.
    NoVerifier,
    Failed,
};

struct HelloVerification {
    HelloOutcome outcome = HelloOutcome::NoVerifier;
    std::int32_t hresult = 0;

    bool verified() const { return outcome == HelloOutcome::Verified; }
};

// The runtime's UserConsentVerificationResult value (0 to 6) as ours; anything else is Failed.
HelloOutcome helloOutcomeOf(std::int32_t raw);

// Shows the system's verification prompt, owned by the given window (an HWND), with the message,
// and waits for the user: call it off the UI thread. Without a window nothing is asked (Failed):
// an unowned prompt may come up behind the program.
HelloVerification requestHelloVerification(void* window, const std::wstring& message);

}  // namespace win32
