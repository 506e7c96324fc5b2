#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

class RealtimeChannel;

// The typing channel of one open chat and the time of the last notice sent on it, which keeps
// the notices to one per interval.
class TypingChannel {
public:
    TypingChannel(QString chatId, std::shared_ptr<RealtimeChannel> channel)
        : chatId_(std::move(chatId)), channel_(std::move(channel)) {}

    const QString& chatId() const { return chatId_; }
    const std::shared_ptr<RealtimeChannel>& channel() const { return channel_; }
    const std::optional<QDateTime>& lastSent() const { return lastSent_; }
    void setLastSent(QDateTime at) { lastSent_ = std::move(at); }

private:
    QString chatId_;
    std::shared_ptr<RealtimeChannel> channel_;
    std::optional<QDateTime> lastSent_;
};
