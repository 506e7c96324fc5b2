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

}  // namespace win32
