#include "backend/gateway/realtime_relay.h"

#include <QMetaObject>
#include <algorithm>

#include "backend/gateway/realtime_hub.h"

void RealtimeRelay::add(RealtimeHub* hub) {
    const QMutexLocker lock(&mutex_);
    hubs_.push_back(hub);
}

void RealtimeRelay::remove(RealtimeHub* hub) {
    const QMutexLocker lock(&mutex_);
    hubs_.erase(std::remove(hubs_.begin(), hubs_.end(), hub), hubs_.end());
}

RealtimeHub* RealtimeRelay::first() const {
    const QMutexLocker lock(&mutex_);
    return hubs_.empty() ? nullptr : hubs_.front();
}

void RealtimeRelay::broadcast(const RealtimeHub* from, const RealtimeBroadcast& b) {
    // Posted under the lock: a hub cannot finish going while something is being handed to it, and
    // what it was handed before it went is dropped with it.
    const QMutexLocker lock(&mutex_);
    for (RealtimeHub* hub : hubs_)
        if (hub != from)
            QMetaObject::invokeMethod(
                hub, [hub, b]() { hub->deliverHere(nullptr, b); }, Qt::QueuedConnection);
}
