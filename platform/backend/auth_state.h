#pragma once

#include <QString>
#include <optional>

#include "platform/backend/auth_session.h"

enum class AuthChangeEvent {
    initialSession,
    signedIn,
    signedOut,
    tokenRefreshed,
    userUpdated,
    passwordRecovery
};

// "initialSession", "signedIn", … as written to the diagnostics log.
QString authChangeEventName(AuthChangeEvent event);

// One change of the sign-in state and the session after it (none when signed out).
struct AuthState {
    AuthChangeEvent event;
    std::optional<AuthSession> session;
};
