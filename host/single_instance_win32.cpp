#include "host/single_instance_platform.h"
#include "platform/win32/main_window.h"
#include "platform/win32/single_instance.h"

namespace single_instance {

QString channelName() {
    return QString::fromStdWString(win32::instanceChannelName());
}

Claim claim() {
    auto mutex = std::make_shared<win32::InstanceMutex>();
    // No mutex: nothing is known, so the channel decides.
    if (!mutex->held()) return Claim{};
    if (!mutex->anotherRuns()) return Claim{false, false, mutex};
    if (win32::bringRunningInstanceToFront(win32::kMainWindowClass, win32::kMainWindowTitle)) {
        mutex->close();
        return Claim{true, true, nullptr};
    }
    // Qt's windows have classes of their own, or the window shows another title: ask it over the
    // channel, and let it take the foreground this instance holds.
    win32::allowForegroundHandOver();
    return Claim{false, true, mutex};
}

}  // namespace single_instance
