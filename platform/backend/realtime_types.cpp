/*
 * Gives the realtime enums fixed text names: upper-case for channel statuses, lower-case for
 * socket states.
 */
#include "platform/backend/realtime_types.h"

QString channelStatusName(ChannelStatus status) {
    switch (status) {
        case ChannelStatus::Subscribed:
            return QStringLiteral("SUBSCRIBED");
        case ChannelStatus::ChannelError:
            return QStringLiteral("CHANNEL_ERROR");
        case ChannelStatus::Closed:
            return QStringLiteral("CLOSED");
        case ChannelStatus::TimedOut:
            return QStringLiteral("TIMED_OUT");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new enumerator lacks a name; socketStateName() works the same way.
    return QStringLiteral("?");
}

QString socketStateName(SocketState state) {
    switch (state) {
        case SocketState::Connecting:
            return QStringLiteral("connecting");
        case SocketState::Open:
            return QStringLiteral("open");
        case SocketState::Closing:
            return QStringLiteral("closing");
        case SocketState::Closed:
            return QStringLiteral("closed");
    }
    return QStringLiteral("?");
}
