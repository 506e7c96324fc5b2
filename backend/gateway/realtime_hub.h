#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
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
class RealtimeRelay;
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

    // `dbWorkers` connections ask the database as the readers of each change; with none, the hub asks
    // on its own thread, on a connection of its own, as the HTTP lanes do.
    RealtimeHub(const GatewaySettings& settings, int dbWorkers, QObject* parent = nullptr);
    ~RealtimeHub() override;

    // Hubs of one gateway on other threads, each with sockets of its own: broadcasts reach theirs too.
    // Only the first of them clears old changes from the log. Joined before attach().
    void joinRelay(std::shared_ptr<RealtimeRelay> relay);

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
    // To every ready channel of the topic, the sender's own only when it asked for that, on this hub
    // and the others of the relay.
    void broadcast(const RealtimeSocket* from, const RealtimeBroadcast& b);
    // To the ready channels of the topic on this hub only (a broadcast relayed from another).
    void deliverHere(const RealtimeSocket* from, const RealtimeBroadcast& b);

private:
    // A websocket upgrade's head is still unread on `socket`: accepted, or refused with a reply.
    void upgrade(const GatewayRequest& request, QTcpSocket* socket);
    bool admit(const GatewayRequest& request, QTcpSocket* socket);
    // Loads the published tables and starts listening for their changes, once.
    void listen();
    void accept(std::unique_ptr<QWebSocket> socket);
    void loadTables();
    void onNotified(qint64 id);
    void onAnnounced(const RealtimeRowChange& change);
    void pumpSoon();
    void onListening();
    void onLost();
    void pump();
    void process(const QList<RealtimeRowChange>& changes);
    // One batch of changes on its way out: its readers are asked in parts, each part delivered as soon
    // as it is answered, and the next batch starts once every part is in.
    struct Batch {
        QList<RealtimeRowChange> changes;
        QHash<QString, RealtimeTable> tables;
        int remaining = 0;  // parts, counted on the main thread
        // Each change's data per role, encoded once for all parts, by whichever worker needs it first.
        QMutex mutex;
        QHash<QPair<int, QByteArray>, QByteArray> encoded;
    };
    // One channel a change may go to, with all a worker needs to match and encode it.
    struct Delivery {
        int change = 0;
        int reader = 0;  // its place in the part
        QPointer<RealtimeSocket> socket;
        QString topic;
        QString joinRef;
        quint64 generation = 0;
        QByteArray role;
        RealtimeEnvelope::Version version = RealtimeEnvelope::Version::V1;
        std::shared_ptr<const std::vector<RealtimeBinding>> bindings;
    };
    struct Outgoing {
        QPointer<RealtimeSocket> socket;
        QString topic;
        quint64 generation = 0;
        QByteArray frame;  // null: fail the channel
    };
    // One part of a batch's readers: what was asked about them, and where their frames may go.
    struct Part {
        int readers = 0;
        QList<int> changeOf;         // per question, its change in the batch
        QList<QList<int>> asked;     // per question, its readers' places in the part
        QList<Delivery> deliveries;  // in the order of the changes
    };
    // On a worker: the frames of the deliveries whose reader may read the change and whose filter
    // matches it, in the order of the deliveries.
    static QList<Outgoing> encodeDeliveries(Batch& batch, const Part& part,
                                            const QList<RealtimeDb::RowVerdicts>& verdicts);
    // `flush`: written at once, for a hub that asks its next part before its event loop turns.
    static void send(const QList<Outgoing>& out, bool flush);
    void membershipMayHaveChanged(const RealtimeRowChange& change);
    bool seen(qint64 id);
    void checkLive();

    GatewaySettings settings_;
    int dbWorkers_;
    bool askHere_;
    std::shared_ptr<RealtimeRelay> relay_;
    // Completes the handshakes of the upgrades the fronts hand over.
    QWebSocketServer websockets_{QStringLiteral("velkaro-backend"), QWebSocketServer::NonSecureMode};
    RealtimeDb db_;
    RealtimeListener* listener_ = nullptr;  // from the first socket on
    std::vector<RealtimeSocket*> sockets_;
    QHash<QString, RealtimeTable> tables_;
    bool tablesLoaded_ = false;
    bool loadingTables_ = false;
    qint64 bindingIds_ = 0;

    QList<qint64> pending_;               // announced by id, to be read back
    QList<RealtimeRowChange> announced_;  // announced whole
    bool catchUp_ = false;                // the listener was away: read what was stored meanwhile
    bool everListened_ = false;
    bool busy_ = false;
    qint64 lastSeen_ = 0;
    QSet<qint64> recent_;
    QList<qint64> recentOrder_;
    QTimer purge_;
    bool live_ = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waitingForLive_;
};
