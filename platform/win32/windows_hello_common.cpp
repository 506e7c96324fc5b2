/*
 * Translates the verifier's raw integers into the program's own enumerations. The values are
 * spelled out because the enumerations go on past the runtime's range: a plain cast would turn
 * availability 5 into NoVerifier, while the switch gives Failed. The same holds for outcome 7, and
 * negative numbers also end as Failed.
 */
#include "platform/win32/windows_hello.h"

namespace win32 {

HelloAvailability helloAvailabilityOf(std::int32_t raw) {
    switch (raw) {
        case 0:
            return HelloAvailability::Available;
        case 1:
            return HelloAvailability::DeviceNotPresent;
        case 2:
            return HelloAvailability::NotConfiguredForUser;
        case 3:
            return HelloAvailability::DisabledByPolicy;
        case 4:
            return HelloAvailability::DeviceBusy;
        default:
            return HelloAvailability::Failed;
    }
}

HelloOutcome helloOutcomeOf(std::int32_t raw) {
    switch (raw) {
        case 0:
            return HelloOutcome::Verified;
        case 1:
            return HelloOutcome::DeviceNotPresent;
        case 2:
            return HelloOutcome::NotConfiguredForUser;
        case 3:
            return HelloOutcome::DisabledByPolicy;
        case 4:
            return HelloOutcome::DeviceBusy;
        case 5:
            return HelloOutcome::RetriesExhausted;
        case 6:
            return HelloOutcome::Canceled;
        default:
            return HelloOutcome::Failed;
    }
}

}  // namespace win32
