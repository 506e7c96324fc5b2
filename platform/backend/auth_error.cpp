/*
 * Passes status, code and message to BackendError, leaving its remaining arguments empty.
 */
#include "platform/backend/auth_error.h"

AuthError::AuthError(int status, QString code, QString message)
    : BackendError("AuthError", status, std::move(code), std::move(message), {}, {}, {}) {}
