/*
 * Runs the one websocket that all channels share. Outgoing messages pass through push(), which
 * sends them at once or queues them and opens the socket; onOpen() then flushes the queue and
 * tells the channels. Incoming text is handed by onText() to the channels with the same topic.
 * After a close, onClose() informs the channels and, while wantOpen_ is set, schedules a
 * reconnect, so wantOpen_ is what tells a wanted close from a lost connection. Timers run on the
 * injected clock.
 */
#include "platform/backend/realtime_client.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>

#include "platform/async/task.h"

namespace {

// Reconnect pauses after a close nobody asked for; reset when the socket opens.
std::chrono::seconds reconnectDelay(int tries) {
    // The first retry waits 1 s, the next 2 s and 5 s, and from the fourth on (tries >= 3) the
    // index stays on 10 s.
    static constexpr int kDelays[] = {1, 2, 5, 10};
    return std::chrono::seconds(kDelays[std::min(tries, 3)]);
}

// How long the socket stays open without channels, so that replacing the last channel soon after
// does not cost a new connection.
constexpr std::chrono::seconds kIdleClose{50};

}  // namespace

RealtimeClient::RealtimeClient(QUrl baseUrl, QByteArray apiKey, Clock& clock)
    : apiKey_(std::move(apiKey)), clock_(clock) {
    endpoint_ = baseUrl;
    // Only "https" maps to the encrypted scheme; anything else becomes plain ws.
    endpoint_.setScheme(baseUrl.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                                   : QStringLiteral("ws"));
    // One trailing slash is cut first: "/base/" and "/base" both give
    // "/base/realtime/v1/websocket".
    endpoint_.setPath(baseUrl.path().chopped(baseUrl.path().endsWith(QLatin1Char('/')) ? 1 : 0) +
                      QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), QString::fromLatin1(apiKey_));
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    endpoint_.setQuery(query);
}

RealtimeClient::~RealtimeClient() {
    // Ended before the channels are detached, so a removeChannel() that is still waiting finds its
    // token dead when it resumes and touches no member of the client.
    life_.end();
    for (auto& c : channels_) c->detach();
    channels_.clear();
    wantOpen_ = false;
    if (socket_) {
        // Signals are cut before the abort; otherwise its disconnected signal would run onClose()
        // on an object being destroyed.
        socket_->disconnect(this);
        socket_->abort();
    }
}

std::shared_ptr<RealtimeChannel> RealtimeClient::channel(const QString& name,
                                                         RealtimeChannel::Options options) {
    // Creating a channel stops a pending idle close but does not open the socket.
    idleTimer_.cancel();
    auto channel = std::make_shared<RealtimeChannel>(this, name, options);
    channels_.push_back(channel);
    return channel;
}

QCoro::Task<> RealtimeClient::removeChannel(std::shared_ptr<RealtimeChannel> channel,
                                            std::chrono::milliseconds wait) {
    if (!channel) co_return;
    // Read before leave() is called, because leaving may change the state that decides whether a
    // server reply is worth waiting for.
    const bool joined = channel->state() == RealtimeChannel::State::Joined ||
                        channel->state() == RealtimeChannel::State::Joining;
    channel->subscribed_ = false;
    channel->leave();
    if (joined && state() == SocketState::Open) {
        Completer<bool> done = channel->leaveDone_;
        // Whichever comes first, the reply or this time-out, ends the wait below; the result is
        // not looked at, since the channel is forgotten either way.
        Subscription timeout = clock_.after(wait, [done]() mutable { done.complete(false); });
        const LifeToken alive = life_.token();
        co_await done.future();
        if (!alive) co_return;  // the client went first and has detached the channel
    }
    forget(channel.get());
    channel->detach();
}

QCoro::Task<> RealtimeClient::removeAllChannels() {
    // Works on a copy because removeChannel() erases from channels_. Channels go one after the
    // other, so the waits for missing replies add up.
    auto all = channels_;
    for (auto& c : all) co_await removeChannel(c);
}

void RealtimeClient::forget(RealtimeChannel* channel) {
    // Matches by object, not by name, so another channel of the same name stays.
    channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                   [channel](const auto& c) { return c.get() == channel; }),
                    channels_.end());
    maybeCloseIdle();
}

void RealtimeClient::maybeCloseIdle() {
    if (!channels_.empty()) return;
    idleTimer_ = clock_.after(kIdleClose, [this] {
        // Checked again when the timer fires, so a channel present by then keeps the socket open.
        if (channels_.empty()) disconnectSocket();
    });
}

void RealtimeClient::setAuth(const QString& accessToken) {
    // An unchanged token sends nothing, which makes it cheap for heartbeat() to call this each
    // time.
    if (accessToken == accessToken_) return;
    accessToken_ = accessToken;
    // Goes through accessToken() so that clearing the token sends the API key and not an empty
    // string.
    const QJsonObject payload{{QStringLiteral("access_token"), this->accessToken()}};
    for (auto& c : channels_)
        if (c->state() == RealtimeChannel::State::Joined)
            push(c->topic(), QStringLiteral("access_token"), payload, c->joinRef_);
}

SocketState RealtimeClient::state() const {
    if (!socket_) return SocketState::Closed;
    switch (socket_->state()) {
        case QAbstractSocket::ConnectedState:
            return SocketState::Open;
        case QAbstractSocket::ConnectingState:
        case QAbstractSocket::HostLookupState:
            return SocketState::Connecting;
        case QAbstractSocket::ClosingState:
            return SocketState::Closing;
        default:
            return SocketState::Closed;
    }
}

void RealtimeClient::connectSocket() {
    // Set before the early return, so a call made during a running attempt still asks for
    // reconnects if that attempt fails.
    wantOpen_ = true;
    idleTimer_.cancel();
    if (state() == SocketState::Open || state() == SocketState::Connecting || connecting_) return;
    // A retry left pending would later replace the socket opened here.
    reconnectTimer_.cancel();
    connecting_ = true;
    socket_ = std::make_unique<QWebSocket>();
    connect(socket_.get(), &QWebSocket::connected, this, &RealtimeClient::onOpen);
    connect(socket_.get(), &QWebSocket::disconnected, this, &RealtimeClient::onClose);
    connect(socket_.get(), &QWebSocket::textMessageReceived, this, &RealtimeClient::onText);
    socket_->open(endpoint_);
}

void RealtimeClient::disconnectSocket() {
    // Must be cleared before close(), or onClose() would schedule a reconnect.
    wantOpen_ = false;
    reconnectTimer_.cancel();
    heartbeatTimer_.cancel();
    if (socket_) socket_->close();
}

void RealtimeClient::closeSocket(int code, const QString& reason) {
    if (!socket_) return;
    // wantOpen_ is left alone here, which is what lets onClose() bring the connection back.
    socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

QString RealtimeClient::nextRef() {
    // Counts up across all channels and is not reset on reconnect, so a late reply cannot match a
    // newer message.
    return QString::number(++ref_);
}

// Returns the ref at once, even if the message is only queued; callers use it to recognise the
// reply.
QString RealtimeClient::push(const QString& topic, const QString& event, const QJsonObject& payload,
                             const QString& joinRef) {
    const QString ref = nextRef();
    QJsonObject message{{QStringLiteral("topic"), topic},
                        {QStringLiteral("event"), event},
                        {QStringLiteral("payload"), payload},
                        {QStringLiteral("ref"), ref}};
    // A join is its own join reference; other pushes carry the channel's current one.
    message.insert(QStringLiteral("join_ref"), event == QLatin1String("phx_join") ? ref
                                               : joinRef.isEmpty()                ? QJsonValue()
                                                                                  : QJsonValue(joinRef));
    if (topic == QLatin1String("phoenix")) message.remove(QStringLiteral("join_ref"));
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    if (state() == SocketState::Open) {
        socket_->sendTextMessage(text);
    } else {
        // The finished text is queued with its ref already in it, so the returned ref stays valid
        // when onOpen() sends it.
        sendBuffer_.append(text);
        connectSocket();
    }
    return ref;
}

void RealtimeClient::onOpen() {
    connecting_ = false;
    reconnectTries_ = 0;
    // The queue is emptied before sending, so the loop runs over a list that nothing else changes.
    const auto buffered = std::exchange(sendBuffer_, {});
    for (const auto& text : buffered) socket_->sendTextMessage(text);
    pendingHeartbeat_.clear();
    heartbeatTimer_ = clock_.after(kHeartbeat, [this] { heartbeat(); });
    // The copy keeps the loop valid and the channels alive if a callback adds or removes channels;
    // onClose() and onText() do the same.
    auto all = channels_;
    for (auto& c : all) c->socketOpened();
    emit opened();
}

void RealtimeClient::onClose() {
    connecting_ = false;
    heartbeatTimer_.cancel();
    pendingHeartbeat_.clear();
    // The event name is looked for, quotes included, in the serialised text; other queued messages
    // stay for the next open.
    sendBuffer_.erase(
        std::remove_if(sendBuffer_.begin(), sendBuffer_.end(),
                       [](const QString& t) { return t.contains(QLatin1String("\"phx_join\"")); }),
        sendBuffer_.end());  // joins are redone on open
    QString reason = QStringLiteral("socket closed");
    if (socket_)
        reason = QStringLiteral("socket closed: %1 (%2)")
                     .arg(int(socket_->closeCode()))
                     .arg(socket_->closeReason());
    auto all = channels_;
    for (auto& c : all) c->socketClosed(reason);
    emit closed();
    if (wantOpen_) scheduleReconnect();
}

void RealtimeClient::scheduleReconnect() {
    // A retry already waiting is kept, so a second call neither restarts the pause nor raises the
    // try count.
    if (reconnectTimer_.active()) return;
    reconnectTimer_ = clock_.after(reconnectDelay(reconnectTries_++), [this] {
        reconnectTimer_ = Subscription();
        if (!wantOpen_) return;
        if (socket_) {
            // The old socket is disconnected first so that its late signals cannot reach onClose()
            // and disturb the new connection; deleteLater() leaves its destruction to the event
            // loop.
            socket_->disconnect(this);
            socket_.release()->deleteLater();
        }
        connectSocket();
    });
}

void RealtimeClient::heartbeat() {
    // Returning without a new timer ends the chain; onOpen() starts it again.
    if (state() != SocketState::Open) return;
    // A heartbeat sent 25 s after opening and still unanswered at 50 s closes the socket here.
    if (!pendingHeartbeat_.isEmpty()) {
        // The last heartbeat went unanswered: the connection is dead even if the socket looks open.
        pendingHeartbeat_.clear();
        closeSocket(1000, QStringLiteral("heartbeat timeout"));
        return;
    }
    if (tokenProvider_) {
        const QString token = tokenProvider_();
        // An empty token from the provider keeps the current one, whereas setAuth() would take it
        // as a switch to the API key.
        if (!token.isEmpty()) setAuth(token);
    }
    pendingHeartbeat_ = push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}, QString());
    heartbeatTimer_ = clock_.after(kHeartbeat, [this] { heartbeat(); });
}

void RealtimeClient::onText(const QString& text) {
    // Text that is not a JSON object gives an empty object, and so an empty topic and event.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString topic = message.value(QLatin1String("topic")).toString();
    const QString event = message.value(QLatin1String("event")).toString();
    const QString ref = message.value(QLatin1String("ref")).toString();
    const QJsonValue joinRef = message.value(QLatin1String("join_ref"));
    const QJsonObject payload = message.value(QLatin1String("payload")).toObject();
    if (topic == QLatin1String("phoenix")) {
        // Only the reply to the latest heartbeat counts; one with an older ref leaves it pending.
        if (event == QLatin1String("phx_reply") && ref == pendingHeartbeat_) pendingHeartbeat_.clear();
        return;
    }
    auto all = channels_;
    for (auto& c : all) {
        if (c->topic() != topic) continue;
        // Messages of an earlier join of this channel are stale.
        if (!joinRef.isNull() && !joinRef.isUndefined() && joinRef.toString() != c->joinRef_) continue;
        c->handle(event, payload, ref);
    }
}
