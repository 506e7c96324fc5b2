#pragma once

#include <QString>
#include <stdexcept>

namespace signal_protocol {

// A failure of the Signal library: its negative code and, when our store caused it, our sentence.
class SignalError : public std::runtime_error {
public:
    SignalError(int code, const QString& message);
    int code() const { return code_; }

    // Codes of the library that callers tell apart.
    static constexpr int kInvalidKeyId = -1003;
    static constexpr int kInvalidMessage = -1005;
    static constexpr int kDuplicateMessage = -1001;
    static constexpr int kNoSession = -1008;
    static constexpr int kUntrustedIdentity = -1010;

private:
    int code_;
};

// Throws SignalError when the library's result is negative.
int check(int result, const char* what);

}  // namespace signal_protocol
