#pragma once

#include <optional>

#include "platform/async/observable.h"

// The one process-wide service of end-to-end encryption. This header is the contract the chat data
// service relies on; the store, ownership checks and ciphers fill in behind it.
class E2eeService {
public:
    static E2eeService& instance();
    E2eeService(const E2eeService&) = delete;
    E2eeService& operator=(const E2eeService&) = delete;

    // null: undecided (also after clear); true: this device holds the account's active keys.
    Observable<std::optional<bool>> ownership;

    // Forgets every state of the signed-in user (sign-out, wipe, account opened elsewhere).
    void clear();

private:
    E2eeService() = default;
};
