#pragma once

#include <cstdint>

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

}  // namespace win32
