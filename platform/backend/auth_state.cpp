/*
 * Maps each sign-in event to a fixed text that matches its enumerator.
 */
#include "platform/backend/auth_state.h"

QString authChangeEventName(AuthChangeEvent event) {
    switch (event) {
        case AuthChangeEvent::initialSession:
            return QStringLiteral("initialSession");
        case AuthChangeEvent::signedIn:
            return QStringLiteral("signedIn");
        case AuthChangeEvent::signedOut:
            return QStringLiteral("signedOut");
        case AuthChangeEvent::tokenRefreshed:
            return QStringLiteral("tokenRefreshed");
        case AuthChangeEvent::userUpdated:
            return QStringLiteral("userUpdated");
        case AuthChangeEvent::passwordRecovery:
            return QStringLiteral("passwordRecovery");
    }
    // Reached only by a value outside the enumerators. Without a default case, the compiler can
    // warn when a new event has no name here.
    return QStringLiteral("unknown");
}
