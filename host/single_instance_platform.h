#pragma once

#include <QString>
#include <memory>

// What each system adds to the shared hand-over over the local channel.
namespace single_instance {

struct Claim {
    // The running instance was found and brought forward by the system's own means.
    bool handedOver = false;
    // Another instance may be running: ask it over the channel before starting.
    bool anotherMayRun = true;
    // Whatever the system keeps for the life of the first instance (the Windows mutex).
    std::shared_ptr<void> held;
};

QString channelName();
Claim claim();

}  // namespace single_instance
