#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <vector>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/realtime_broadcast.h"
#include "backend/gateway/realtime_db.h"
#include "backend/gateway/realtime_envelope.h"
#include "backend/gateway/realtime_join.h"

class GatewayServer;
class QTcpSocket;
class QWebSocket;
class RealtimeListener;
class RealtimeSocket;

// The realtime service: accepts the websockets on the realtime address, carries broadcasts between
// the channels of a topic, and fans each stored row change out to the listeners whose filter it
// matches and who may read the row (asked of the database as each of them).
class RealtimeHub : public QObject {
    Q_OBJECT
public:
    static constexpr int maxBroadcastBytes = 256 * 1024;

    struct TokenCheck {
        bool ok = false;
        Caller caller;
        QString code;     // for a join's error reason, "<code>: <message>"
        QString message;  // for a system message
    };

    RealtimeHub(const GatewaySettings& settings, QObject* parent = nullptr);
    ~RealtimeHub() override;

    // Takes the realtime upgrades of `server` (each front the gateway has) and starts listening for changes.
    void attach(GatewayServer* server);
    // POST /realtime/v1/api/broadcast[/<topic>/events/<event>]
    void handleHttp(const GatewayRequest& request, std::function<void(GatewayReply)> respond);

    // For the sockets.
    const GatewaySettings& settings() const { return settings_; }
    const QHash<QString, RealtimeTable>& tables() const { return tables_; }
    bool tablesLoaded() const { return tablesLoaded_; }
    qint64 nextBindingId() { return ++bindingIds_; }
    // The token rules of the realtime service: a valid signature, not expired, `role` and `exp` present.
    TokenCheck verify(const QByteArray& token) const;
    // `done` runs on the main thread while `context` lives.
    using VerdictDone = std::function<void(RealtimeDb::Verdict)>;
    void ask(const Caller& caller, const QByteArray& sql, const QList<QByteArray>& params, QObject* context,
             VerdictDone done);
    // The question that decides whether a caller belongs to the chat of a typing channel.
    void isMember(const Caller& caller, const QString& chatId, QObject* context, VerdictDone done);
    // Runs `f` once the hub has its tables and listens for changes (at once when it already does), so
    // no join is answered before the changes after it can reach it.
    void whenLive(QObject* context, std::function<void()> f);
    // A user's own topics (inbox:<id>, calls:<id>) are joined by that user only, and written to by the
    // server only. `name` is the topic without "realtime:".
    static bool mayJoin(const Caller& caller, const QString& name);
    static bool mayBroadcast(const Caller& caller, const QString& name);
    // The owner's id of such a topic; null for any other.
    static QString ownerOf(const QString& name);
    // To every ready channel of the topic, the sender's own only when it asked for that.
    void broadcast(const RealtimeSocket* from, const RealtimeBroadcast& b);

private:
    // A websocket upgrade's head is still unread on `socket`: accepted, or refused with a reply.
    void upgrade(const GatewayRequest& request, QTcpSocket* socket);
    bool admit(const GatewayRequest& request, QTcpSocket* socket);
    void accept(std::unique_ptr<QWebSocket> socket);
    void loadTables();
    void onNotified(qint64 id);
    void onListening();
    void onLost();
    void pump();
    void process(const QList<RealtimeRowChange>& changes);
    // What was asked about one change for one identity: the check, and for a row still there, its key
    // among the check's answers.
    struct Question {
        int check = -1;
        QList<QByteArray> key;
    };
    // Re-asks, as for a deletion, about rows that were gone by the time their check ran, then delivers.
    void settle(const QList<RealtimeRowChange>& changes, QHash<QPair<int, QByteArray>, Question> questions,
                QList<RealtimeDb::Answer> answers, const QList<RealtimeDb::Check>& asked);
    // One channel a change goes to, with all the fan-out thread needs to match and encode it.
    struct Delivery {
        int change = 0;
        QPointer<RealtimeSocket> socket;
        QString topic;
        QString joinRef;
        quint64 generation = 0;
        QByteArray role;
        RealtimeEnvelope::Version version = RealtimeEnvelope::Version::V1;
        std::shared_ptr<const std::vector<RealtimeBinding>> bindings;
        bool failed = false;  // the database could not say
    };
    struct Outgoing {
        QPointer<RealtimeSocket> socket;
        QString topic;
        quint64 generation = 0;
        QByteArray frame;  // null: fail the channel
    };
    static QList<Outgoing> encodeDeliveries(const QList<RealtimeRowChange>& changes,
                                            const QHash<QString, RealtimeTable>& tables,
                                            const QList<Delivery>& deliveries);
    void deliver(const QList<RealtimeRowChange>& changes,
                 const QHash<QPair<int, QByteArray>, Question>& questions,
                 const QList<RealtimeDb::Answer>& answers);
    void membershipMayHaveChanged(const RealtimeRowChange& change);
    bool seen(qint64 id);
    void checkLive();

    GatewaySettings settings_;
    // Completes the handshakes of the upgrades the fronts hand over.
    QWebSocketServer websockets_{QStringLiteral("velkaro-backend"), QWebSocketServer::NonSecureMode};
    RealtimeDb db_;
    RealtimeListener* listener_ = nullptr;
    std::vector<RealtimeSocket*> sockets_;
    QHash<QString, RealtimeTable> tables_;
    bool tablesLoaded_ = false;
    bool loadingTables_ = false;
    qint64 bindingIds_ = 0;

    QList<qint64> pending_;
    bool catchUp_ = false;  // the listener was away: read what was stored meanwhile
    bool everListened_ = false;
    bool busy_ = false;
    qint64 lastSeen_ = 0;
    QSet<qint64> recent_;
    QList<qint64> recentOrder_;
    QTimer purge_;
    bool live_ = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waitingForLive_;
    // Filters and encoding of deliveries; last, so its work is done before the rest goes.
    QThreadPool fanOut_;
};
