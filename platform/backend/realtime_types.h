#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>

enum class ChannelStatus { Subscribed, ChannelError, Closed, TimedOut };
enum class SocketState { Connecting, Open, Closing, Closed };

QString channelStatusName(ChannelStatus status);
QString socketStateName(SocketState state);

// One row change as listeners see it; `newRecord` is empty on DELETE, `oldRecord` on INSERT.
struct RealtimeChange {
    QString schema;
    QString table;
    QString eventType;  // INSERT, UPDATE or DELETE
    QString commitTimestamp;
    QJsonObject newRecord;
    QJsonObject oldRecord;
};

struct ChangeListener {
    QString event;  // INSERT, UPDATE, DELETE or *
    QString schema;
    QString table;
    QString filter;  // empty: none
    std::function<void(const RealtimeChange&)> callback;
};

struct BroadcastListener {
    QString event;
    std::function<void(const QJsonObject& payload)> callback;
};
