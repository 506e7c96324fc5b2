#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

#include "backend/gateway/caller.h"
#include "backend/gateway/realtime_binding.h"

// A channel joined on one socket: who joined it (the token's role and claims), its change listeners
// and its broadcast settings.
struct RealtimeJoin {
    QString topic;  // realtime:<name>
    QString name;
    QString joinRef;
    Caller caller;
    // Role and claims together: subscribers holding the same one share each row check.
    QByteArray identity;
    bool broadcastSelf = false;
    bool broadcastAck = false;
    // The chat of a typing:<chat> channel, whose broadcasts stay among the chat's members.
    QString typingChat;
    // Fixed once the join is read, and shared with the thread that matches changes against them.
    std::shared_ptr<const std::vector<RealtimeBinding>> bindings =
        std::make_shared<const std::vector<RealtimeBinding>>();
    bool ready = false;  // the join was answered
    quint64 generation = 0;
    std::unique_ptr<QTimer> expiry;

    bool wants(const RealtimeRowChange& change) const {
        for (const auto& b : *bindings)
            if (b.wants(change)) return true;
        return false;
    }
    bool listensToChanges() const {
        for (const auto& b : *bindings)
            if (b.active) return true;
        return false;
    }
    static QByteArray identityOf(const Caller& c) { return c.role + '\x1f' + c.claimsJson; }
};
