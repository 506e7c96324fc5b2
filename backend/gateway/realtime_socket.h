#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>

#include "backend/gateway/realtime_broadcast.h"
#include "backend/gateway/realtime_envelope.h"
#include "backend/gateway/realtime_join.h"

class QWebSocket;
class RealtimeHub;

// One client's websocket: its envelope version, the channels it joined, and the Phoenix events on
// them (join, leave, heartbeat, access_token, broadcast).
class RealtimeSocket : public QObject {
    Q_OBJECT
public:
    RealtimeSocket(RealtimeHub& hub, std::unique_ptr<QWebSocket> socket, RealtimeEnvelope::Version version,
                   QByteArray apiKey, QObject* parent = nullptr);
    ~RealtimeSocket() override;

    const std::map<QString, std::unique_ptr<RealtimeJoin>>& joins() const { return joins_; }

    // An event on a joined channel, stamped with its join ref.
    void sendToChannel(const RealtimeJoin& join, const QString& event, const QJsonValue& payload);
    RealtimeEnvelope::Version version() const { return version_; }
    // A postgres_changes frame encoded elsewhere, for the join of `generation` if it is still there.
    void sendChangeFrame(const QString& topic, quint64 generation, const QByteArray& frame);
    // Writes what is queued now, for a hub that goes on working before its event loop turns.
    void flush();
    void deliverBroadcast(const RealtimeJoin& join, const RealtimeBroadcast& broadcast);
    // A channel that must end: a system error, then phx_close, and the channel is gone.
    void closeWithError(const QString& topic, const QString& message);
    // The channel lost something it should have had; the client rejoins (and reloads). With a
    // generation, only that join of the topic.
    void failChannel(const QString& topic);
    void failChannel(const QString& topic, quint64 generation);
    // Asks the database again whether a typing channel's user still belongs to its chat.
    void recheckMembership(const QString& topic);

signals:
    void finished(RealtimeSocket* socket);

private:
    void onText(const QString& text);
    void onBinary(const QByteArray& frame);
    void handle(const RealtimeMessage& m);
    void join(const RealtimeMessage& m);
    void finishJoin(const QString& topic, quint64 generation, const QJsonValue& ref, const QJsonArray& echo,
                    const QStringList& problems);
    void leave(const RealtimeMessage& m);
    void updateToken(const RealtimeMessage& m, RealtimeJoin& join);
    void broadcast(const RealtimeMessage& m, RealtimeJoin& join);
    void reply(const RealtimeMessage& to, const QString& status, const QJsonObject& response);
    void send(const RealtimeMessage& m);
    void sendFrame(const QByteArray& text, bool binary);
    void armExpiry(RealtimeJoin& join);
    void watchdog();

    RealtimeHub& hub_;
    std::unique_ptr<QWebSocket> socket_;
    RealtimeEnvelope::Version version_;
    QByteArray apiKey_;
    std::map<QString, std::unique_ptr<RealtimeJoin>> joins_;
    QElapsedTimer lastHeard_;
    QTimer watchdog_;
    quint64 generation_ = 0;
    bool closing_ = false;
};
