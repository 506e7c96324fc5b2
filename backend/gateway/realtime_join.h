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
    std::vector<RealtimeBinding> bindings;
    bool ready = false;  // the join was answered
    quint64 generation = 0;
    std::unique_ptr<QTimer> expiry;

    // Ids of the listeners this change satisfies, for the `ids` of its message.
    QJsonArray idsFor(const RealtimeRowChange& change, const RealtimeTable& table) const {
        QJsonArray ids;
        for (const auto& b : bindings)
            if (b.matches(change, table)) ids.append(double(b.id));
        return ids;
    }
    bool wants(const RealtimeRowChange& change) const {
        for (const auto& b : bindings)
            if (b.wants(change)) return true;
        return false;
    }
    bool listensToChanges() const {
        for (const auto& b : bindings)
            if (b.active) return true;
        return false;
    }
    static QByteArray identityOf(const Caller& c) { return c.role + '\x1f' + c.claimsJson; }
};
