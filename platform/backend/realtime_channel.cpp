/*
 * Runs one channel over the client's shared socket: it joins, rejoins after failures, hands
 * incoming events to listeners and sends broadcasts. Listeners are added first, as subscribe sends
 * them to the server in the join payload. The state decides what each incoming event may do, and
 * replies are matched to their request by the ref that push returned. A failure while the socket
 * is open leads to a timed rejoin; after a lost socket, socketOpened starts it. Broadcasts sent
 * before the join is confirmed wait in a buffer, and detach ends the channel's use of the client.
 */
#include "platform/backend/realtime_channel.h"

#include "platform/backend/realtime_client.h"

namespace {

// Rejoin pauses after a join error, a join time-out or a channel error.
std::chrono::seconds rejoinDelay(int tries) {
    // Tries 0, 1 and 2 wait 1, 2 and 5 seconds; from 3 on the index stays at the last entry, 10
    // seconds.
    static constexpr int kDelays[] = {1, 2, 5, 10};
    return std::chrono::seconds(kDelays[std::min(tries, 3)]);
}

bool sameBinding(const QJsonObject& server, const ChangeListener& mine) {
    // A missing or null field counts as empty text, because joinPayload leaves out an empty table
    // or filter and the server's entry may then lack it.
    auto text = [](const QJsonValue& v) { return v.isNull() || v.isUndefined() ? QString() : v.toString(); };
    return text(server.value(QLatin1String("event"))) == mine.event &&
           text(server.value(QLatin1String("schema"))) == mine.schema &&
           text(server.value(QLatin1String("table"))) == mine.table &&
           text(server.value(QLatin1String("filter"))) == mine.filter;
}

}  // namespace

RealtimeChannel::RealtimeChannel(RealtimeClient* client, QString name, Options options)
    : client_(client),
      name_(std::move(name)),
      topic_(QStringLiteral("realtime:") + name_),
      options_(options) {}

RealtimeChannel& RealtimeChannel::onPostgresChanges(QString event, QString table, QString filter,
                                                    std::function<void(const RealtimeChange&)> callback,
                                                    QString schema) {
    changes_.append(
        {std::move(event), std::move(schema), std::move(table), std::move(filter), std::move(callback)});
    return *this;
}

RealtimeChannel& RealtimeChannel::onBroadcast(QString event,
                                              std::function<void(const QJsonObject&)> callback) {
    broadcasts_.append({std::move(event), std::move(callback)});
    return *this;
}

QJsonObject RealtimeChannel::joinPayload() const {
    QJsonArray bindings;
    for (const auto& c : changes_) {
        QJsonObject b{{QStringLiteral("event"), c.event}, {QStringLiteral("schema"), c.schema}};
        if (!c.table.isEmpty()) b.insert(QStringLiteral("table"), c.table);
        if (!c.filter.isEmpty()) b.insert(QStringLiteral("filter"), c.filter);
        bindings.append(b);
    }
    const QJsonObject config{
        {QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("ack"), options_.broadcastAck},
                                                  {QStringLiteral("self"), options_.broadcastSelf}}},
        {QStringLiteral("presence"),
         QJsonObject{{QStringLiteral("key"), QString()}, {QStringLiteral("enabled"), false}}},
        {QStringLiteral("postgres_changes"), bindings},
        {QStringLiteral("private"), false}};
    QJsonObject payload{{QStringLiteral("config"), config}};
    // Read anew for each join, so a rejoin carries the token the client holds at that moment.
    if (client_) payload.insert(QStringLiteral("access_token"), client_->accessToken());
    return payload;
}

void RealtimeChannel::subscribe(StatusCallback onStatus) {
    onStatus_ = std::move(onStatus);
    subscribed_ = true;
    if (!client_) return;
    client_->connectSocket();
    join();
}

void RealtimeChannel::join() {
    if (!client_ || !subscribed_) return;
    // Stops a pending rejoin from sending a second join on top of this one.
    rejoinTimer_.cancel();
    state_ = State::Joining;
    joinRef_ = client_->push(topic_, QStringLiteral("phx_join"), joinPayload(), QString());
    // The timer holds only a weak pointer, so a waiting time-out does not keep a removed channel
    // alive. The state check inside ignores a time-out that fires after the join was settled some
    // other way.
    std::weak_ptr<RealtimeChannel> weak = weak_from_this();
    joinTimer_ = client_->clock_.after(RealtimeClient::kReplyTimeout, [weak] {
        auto self = weak.lock();
        if (!self || self->state_ != State::Joining) return;
        // Give the server a leave so it drops the half-made join, then try again later.
        if (self->client_) self->client_->push(self->topic_, QStringLiteral("phx_leave"), {}, self->joinRef_);
        self->fail(ChannelStatus::TimedOut, QString());
    });
}

void RealtimeChannel::report(ChannelStatus status, const QString& error) {
    if (onStatus_) {
        auto callback = onStatus_;  // the callback may remove this channel
        callback(status, error);
    }
}

void RealtimeChannel::fail(ChannelStatus status, const QString& error) {
    joinTimer_.cancel();
    state_ = State::Errored;
    // Reported before the rejoin is planned, so that if the callback detaches the channel,
    // scheduleRejoin sees the cleared client and plans nothing.
    report(status, error);
    scheduleRejoin();
}

void RealtimeChannel::scheduleRejoin() {
    // Without an open socket no timer is set; socketOpened rejoins an errored channel once the
    // connection is back.
    if (!client_ || !subscribed_ || client_->state() != SocketState::Open) return;
    std::weak_ptr<RealtimeChannel> weak = weak_from_this();
    // The count goes up with each planned rejoin and returns to zero only after a successful join,
    // so repeated failures wait longer.
    rejoinTimer_ = client_->clock_.after(rejoinDelay(rejoinTries_++), [weak] {
        auto self = weak.lock();
        if (self && self->state_ == State::Errored) self->join();
    });
}

void RealtimeChannel::handleJoinReply(const QJsonObject& payload) {
    joinTimer_.cancel();
    const QString status = payload.value(QLatin1String("status")).toString();
    const QJsonObject response = payload.value(QLatin1String("response")).toObject();
    if (status != QLatin1String("ok")) {
        const QString reason = response.value(QLatin1String("reason")).toString();
        fail(ChannelStatus::ChannelError,
             reason.isEmpty() ? QStringLiteral("Unknown Error on Channel") : reason);
        return;
    }
    const QJsonArray server = response.value(QLatin1String("postgres_changes")).toArray();
    // Ids from an earlier join are discarded. The new list runs parallel to changes_: the id at
    // position i belongs to the listener at position i.
    changeIds_.clear();
    for (int i = 0; i < changes_.size(); ++i) {
        const QJsonObject entry = server.at(i).toObject();
        // Bindings are compared by position, in the order joinPayload sent them. With two
        // listeners and one entry in the answer, the second turn finds i = 1 past the end and
        // counts as a mismatch.
        if (i >= server.size() || !sameBinding(entry, changes_[i])) {
            // Clearing this keeps both scheduleRejoin and socketOpened from joining again with the
            // same bindings. The state is set after leave, which would otherwise have it at
            // Leaving.
            subscribed_ = false;
            leave();
            state_ = State::Errored;
            report(ChannelStatus::ChannelError,
                   QStringLiteral("mismatch between server and client bindings for postgres changes"));
            return;
        }
        changeIds_.append(entry.value(QLatin1String("id")).toVariant().toLongLong());
    }
    state_ = State::Joined;
    rejoinTries_ = 0;
    // Buffered broadcasts go out oldest first under the new join ref, and before the status
    // report, so whatever the callback sends comes after them.
    while (!buffer_.empty()) {
        const Push p = buffer_.front();
        buffer_.pop_front();
        client_->push(topic_, p.event, p.payload, joinRef_);
    }
    report(ChannelStatus::Subscribed);
}

void RealtimeChannel::handle(const QString& event, const QJsonObject& payload, const QString& ref) {
    if (event == QLatin1String("phx_reply")) {
        // The join reply counts only while joining, so one that arrives after the time-out does
        // not revive the attempt. Other refs are tried as the answer to a leave, then as a
        // broadcast's ack; an unknown ref is ignored.
        if (ref == joinRef_ && state_ == State::Joining) {
            handleJoinReply(payload);
        } else if (!leaveRef_.isEmpty() && ref == leaveRef_) {
            leaveDone_.complete(true);
        } else if (auto it = acks_.find(ref); it != acks_.end()) {
            it->complete(payload.value(QLatin1String("status")).toString() == QLatin1String("ok"));
        }
        return;
    }
    if (event == QLatin1String("phx_close")) {
        if (state_ == State::Closed) return;
        joinTimer_.cancel();
        rejoinTimer_.cancel();
        state_ = State::Closed;
        // Also ends a wait for leaving, since a close from the server settles it as well as a
        // reply does.
        leaveDone_.complete(true);
        report(ChannelStatus::Closed);
        return;
    }
    if (event == QLatin1String("phx_error")) {
        // While leaving or closed an error must not go to fail, which would plan a rejoin of a
        // channel that is on its way out.
        if (state_ == State::Leaving || state_ == State::Closed) return;
        fail(ChannelStatus::ChannelError, QStringLiteral("channel error"));
        return;
    }
    if (event == QLatin1String("postgres_changes")) {
        const QJsonArray ids = payload.value(QLatin1String("ids")).toArray();
        const QJsonObject data = payload.value(QLatin1String("data")).toObject();
        RealtimeChange change{data.value(QLatin1String("schema")).toString(),
                              data.value(QLatin1String("table")).toString(),
                              data.value(QLatin1String("type")).toString(),
                              data.value(QLatin1String("commit_timestamp")).toString(),
                              data.value(QLatin1String("record")).toObject(),
                              data.value(QLatin1String("old_record")).toObject()};
        // Copies, because a callback may add listeners or cause a new join while the loop runs. A
        // listener added after the join has no id yet, and the loop ends at the shorter list.
        const auto listeners = changes_;
        const auto changeIds = changeIds_;
        for (int i = 0; i < listeners.size() && i < changeIds.size(); ++i) {
            const auto& l = listeners[i];
            const bool idMatches = std::any_of(ids.begin(), ids.end(), [&](const QJsonValue& v) {
                return v.toVariant().toLongLong() == changeIds[i];
            });
            // Both tests must pass: one of the change's ids is this listener's, and its event is
            // "*" or the same type in either case, so "insert" takes "INSERT".
            const bool eventMatches =
                l.event == QLatin1String("*") || l.event.compare(change.eventType, Qt::CaseInsensitive) == 0;
            if (idMatches && eventMatches && l.callback) l.callback(change);
        }
        return;
    }
    if (event == QLatin1String("broadcast")) {
        const QString name = payload.value(QLatin1String("event")).toString();
        const QJsonObject inner = payload.value(QLatin1String("payload")).toObject();
        const auto listeners = broadcasts_;
        // Broadcast names must match exactly; there is no "*" here, and case counts.
        for (const auto& l : listeners)
            if (l.event == name && l.callback) l.callback(inner);
    }
}

QCoro::Task<bool> RealtimeChannel::sendBroadcast(QString event, QJsonObject payload) {
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("broadcast")},
                              {QStringLiteral("event"), event},
                              {QStringLiteral("payload"), payload}};
    if (!client_) co_return false;
    if (state_ != State::Joined) {
        // The buffer holds at most 100 messages; one more pushes out the oldest.
        if (buffer_.size() >= 100) buffer_.pop_front();
        buffer_.push_back({QStringLiteral("broadcast"), message});
        // True here means queued, not delivered: with ack on, nobody waits for the reply to a
        // buffered message.
        co_return true;
    }
    const QString ref = client_->push(topic_, QStringLiteral("broadcast"), message, joinRef_);
    if (!options_.broadcastAck) co_return true;
    auto self = shared_from_this();  // keeps the channel alive while we wait
    // With ack on, the server's reply decides; no reply within the time-out counts as a failure.
    Completer<bool> reply;
    // Registered under the push's ref, where handle finds it when the reply comes. The reply, the
    // time-out or detach can end the wait, the last two with false.
    acks_.insert(ref, reply);
    Subscription timeout =
        client_->clock_.after(RealtimeClient::kReplyTimeout, [reply]() mutable { reply.complete(false); });
    const bool ok = co_await reply.future();
    acks_.remove(ref);
    co_return ok;
}

void RealtimeChannel::leave() {
    if (!client_) return;
    joinTimer_.cancel();
    rejoinTimer_.cancel();
    // Only a joined or joining channel has something to leave on the server. In the other states
    // the wait is completed at once, so nobody hangs on a reply that will not come.
    if (state_ == State::Joined || state_ == State::Joining) {
        state_ = State::Leaving;
        // A fresh completer, as the old one may already have been completed by an earlier leave or
        // close.
        leaveDone_ = Completer<bool>();
        leaveRef_ = client_->push(topic_, QStringLiteral("phx_leave"), {}, joinRef_);
    } else {
        leaveDone_.complete(true);
    }
}

void RealtimeChannel::socketClosed(const QString& reason) {
    joinTimer_.cancel();
    rejoinTimer_.cancel();
    if (!subscribed_ || state_ == State::Closed) return;
    if (state_ == State::Leaving) {
        // The reply to the leave can no longer arrive on a closed socket, so the leave counts as
        // done.
        leaveDone_.complete(true);
        return;
    }
    // No rejoin timer is set here: Errored together with subscribed_ is what socketOpened looks
    // for when the connection returns.
    state_ = State::Errored;
    report(ChannelStatus::ChannelError, reason);
}

void RealtimeChannel::socketOpened() {
    if (subscribed_ && state_ == State::Errored) join();
}

// Cuts the channel off from its client. Pending waits are completed rather than left open, the
// leave with true and unanswered broadcasts with false. With the client pointer null, later calls
// to join, leave and sendBroadcast return early, and so does any rejoin.
void RealtimeChannel::detach() {
    subscribed_ = false;
    joinTimer_.cancel();
    rejoinTimer_.cancel();
    state_ = State::Closed;
    leaveDone_.complete(true);
    for (auto& ack : acks_) ack.complete(false);
    client_ = nullptr;
}
