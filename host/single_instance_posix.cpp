#include <unistd.h>

#include "host/single_instance_platform.h"

namespace single_instance {

QString channelName() {
    return QStringLiteral("VelkaroApp.SingleInstance.%1").arg(::getuid());
}

// No system-wide marker: whether the channel answers decides.
Claim claim() {
    return Claim{};
}

}  // namespace single_instance
