/*
 * Answers both Windows Hello calls with NoVerifier and code 0, without asking anything.
 */
#include "platform/win32/windows_hello.h"

namespace win32 {

HelloCheck checkHelloAvailability() {
    return HelloCheck{HelloAvailability::NoVerifier, 0};
}

HelloVerification requestHelloVerification(void*, const std::wstring&) {
    return HelloVerification{HelloOutcome::NoVerifier, 0};
}

}  // namespace win32
