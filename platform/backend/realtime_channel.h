#pragma once

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

#include "platform/async/completer.h"
#include "platform/async/subscription.h"
#include "platform/backend/realtime_types.h"

class RealtimeClient;

// One channel on the shared realtime socket: row-change and broadcast listeners, joined on subscribe.
class RealtimeChannel : public std::enable_shared_from_this<RealtimeChannel> {
public:
    struct Options {
        bool broadcastSelf = false;
        bool broadcastAck = false;
    };
    enum class State { Closed, Errored, Joining, Joined, Leaving };
    using StatusCallback = std::function<void(ChannelStatus, const QString& error)>;

    RealtimeChannel(RealtimeClient* client, QString name, Options options);

    // Listeners for changes must be added before subscribe().
    RealtimeChannel& onPostgresChanges(QString event, QString table, QString filter,
                                       std::function<void(const RealtimeChange&)> callback,
                                       QString schema = QStringLiteral("public"));
    RealtimeChannel& onBroadcast(QString event, std::function<void(const QJsonObject&)> callback);

    void subscribe(StatusCallback onStatus = {});
    // Sends a broadcast; with ack on, completes when the server confirmed it (false on error or time-out).
    QCoro::Task<bool> sendBroadcast(QString event, QJsonObject payload);

    const QString& name() const { return name_; }
    const QString& topic() const { return topic_; }
    State state() const { return state_; }

private:
    friend class RealtimeClient;

    struct Push {
        QString event;
        QJsonObject payload;
    };

    void join();
    void handle(const QString& event, const QJsonObject& payload, const QString& ref);
    void handleJoinReply(const QJsonObject& payload);
    void fail(ChannelStatus status, const QString& error);
    void scheduleRejoin();
    void socketClosed(const QString& reason);
    void socketOpened();
    QJsonObject joinPayload() const;
    void report(ChannelStatus status, const QString& error = {});
    void leave();
    void detach();

    RealtimeClient* client_;
    QString name_;
    QString topic_;
    Options options_;
    QList<ChangeListener> changes_;
    QList<qint64> changeIds_;
    QList<BroadcastListener> broadcasts_;
    StatusCallback onStatus_;
    State state_ = State::Closed;
    bool subscribed_ = false;  // subscribe() was called and not undone
    QString joinRef_;
    Subscription joinTimer_;
    Subscription rejoinTimer_;
    int rejoinTries_ = 0;
    std::deque<Push> buffer_;
    Completer<bool> leaveDone_;
    QHash<QString, Completer<bool>> acks_;  // broadcast refs waiting for the server's reply
    QString leaveRef_;
};
