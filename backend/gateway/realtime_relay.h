#pragma once

#include <QMutex>
#include <vector>

#include "backend/gateway/realtime_broadcast.h"

class RealtimeHub;

// The realtime hubs of one gateway, each on its own thread with sockets of its own. A broadcast sent on
// one reaches the sockets of the others through their threads' event queues, in the order it was sent.
class RealtimeRelay {
public:
    void add(RealtimeHub* hub);
    // Called by a hub as it goes, on its own thread: nothing is handed to it from then on.
    void remove(RealtimeHub* hub);
    RealtimeHub* first() const;
    // To every hub but `from`, on its own thread.
    void broadcast(const RealtimeHub* from, const RealtimeBroadcast& b);

private:
    mutable QMutex mutex_;
    std::vector<RealtimeHub*> hubs_;
};
