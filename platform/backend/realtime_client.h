#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/lifetime.h"
#include "platform/backend/realtime_channel.h"
#include "platform/backend/realtime_types.h"

class QWebSocket;

// The one realtime websocket of the backend client (JSON envelopes, protocol 1.0.0): channels,
// heartbeat every 25 s with a forced reconnect when one goes unanswered, reconnect back-off,
// and access-token updates pushed to every joined channel.
class RealtimeClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kHeartbeat{25};
    static constexpr std::chrono::seconds kReplyTimeout{10};

    RealtimeClient(QUrl baseUrl, QByteArray apiKey, Clock& clock = Clock::system());
    ~RealtimeClient() override;

    std::shared_ptr<RealtimeChannel> channel(const QString& name, RealtimeChannel::Options options = {});
    // Leaves the channel (waiting at most `wait` for the server's reply) and forgets it.
    QCoro::Task<> removeChannel(std::shared_ptr<RealtimeChannel> channel,
                                std::chrono::milliseconds wait = kReplyTimeout);
    QCoro::Task<> removeAllChannels();
    int channelCount() const { return static_cast<int>(channels_.size()); }
    const std::vector<std::shared_ptr<RealtimeChannel>>& channels() const { return channels_; }

    // A new token goes to every joined channel and into later joins; empty means the API key.
    void setAuth(const QString& accessToken);
    QString accessToken() const {
        return accessToken_.isEmpty() ? QString::fromLatin1(apiKey_) : accessToken_;
    }
    // Asked before each heartbeat, so a refreshed session reaches the server within one period.
    void setTokenProvider(std::function<QString()> provider) { tokenProvider_ = std::move(provider); }

    SocketState state() const;
    void connectSocket();
    void disconnectSocket();
    // Closes the socket as if it had failed; it reconnects by itself and rejoins the channels.
    void closeSocket(int code, const QString& reason);
    void clearPendingHeartbeat() { pendingHeartbeat_.clear(); }

signals:
    void opened();
    void closed();

private:
    friend class RealtimeChannel;

    QString nextRef();
    QString push(const QString& topic, const QString& event, const QJsonObject& payload,
                 const QString& joinRef);
    void onText(const QString& text);
    void onOpen();
    void onClose();
    void heartbeat();
    void scheduleReconnect();
    void forget(RealtimeChannel* channel);
    void maybeCloseIdle();

    QUrl endpoint_;
    QByteArray apiKey_;
    Clock& clock_;
    std::unique_ptr<QWebSocket> socket_;
    std::vector<std::shared_ptr<RealtimeChannel>> channels_;
    QStringList sendBuffer_;
    QString accessToken_;
    std::function<QString()> tokenProvider_;
    quint64 ref_ = 0;
    QString pendingHeartbeat_;
    Subscription heartbeatTimer_;
    Subscription reconnectTimer_;
    Subscription idleTimer_;
    int reconnectTries_ = 0;
    bool wantOpen_ = false;
    bool connecting_ = false;
    Lifetime life_;
};
