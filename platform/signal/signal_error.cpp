/*
 * Turns negative results of the Signal library into exceptions, so a caller can wrap a call and
 * use its result directly.
 */
#include "platform/signal/signal_error.h"

namespace signal_protocol {

SignalError::SignalError(int code, const QString& message)
    : std::runtime_error(message.toStdString()), code_(code) {}

int check(int result, const char* what) {
    if (result < 0)
        throw SignalError(result, QStringLiteral("%1: error %2").arg(QLatin1String(what)).arg(result));
    return result;
}

}  // namespace signal_protocol
