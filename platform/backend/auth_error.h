#pragma once

#include "platform/backend/backend_error.h"

// A refusal by the auth service (bad credentials, address not confirmed, user exists, refresh
// token unknown…). Its message is the service's own text, which the sign-in screen translates.
class AuthError : public BackendError {
public:
    AuthError(int status, QString code, QString message);
};
