/*
 * Runs the realtime side of the gateway: it admits sockets, passes broadcasts between their
 * channels and sends table changes to channels whose caller may read the row. Changes arrive from
 * the listener as ids or whole rows, gather in pending_ and announced_, and go through pump,
 * process, the database's verdicts, encodeDeliveries and send. busy_ keeps one batch under way at
 * a time, and whoever ends a batch calls pump again. lastSeen_ marks where catching up starts
 * after a lost connection, and recent_ drops changes that arrive twice. HTTP broadcasts end in the
 * same broadcast call that serves sockets.
 */
#include "backend/gateway/realtime_hub.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include "backend/gateway/gateway_server.h"
#include "backend/gateway/jwt.h"
#include "backend/gateway/realtime_listener.h"
#include "backend/gateway/realtime_relay.h"
#include "backend/gateway/realtime_socket.h"
#include "backend/gateway/sql_text.h"
#include "backend/gateway/worker_call.h"

namespace {

constexpr int kKeepChangesSeconds = 600;
constexpr int kCatchUpBatch = 1000;
constexpr int kRecentIds = 20'000;
// Readers asked in one statement: few enough that the first frames of a large fan-out leave early.
constexpr int kReadersPerPart = 64;

// The WebSocket handshake has not begun, so the refusal is a plain HTTP response written by hand.
// disconnectFromHost lets the pending bytes go out before it closes.
void refuse(QTcpSocket* socket, int status, const char* reason, const QJsonObject& body) {
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(json.size()) + "\r\n\r\n" + json);
    socket->disconnectFromHost();
}

QByteArray keyValue(const QJsonValue& v) {
    if (v.isString()) return v.toString().toUtf8();
    if (v.isBool()) return v.toBool() ? "true" : "false";
    if (v.isDouble()) return QByteArray::number(v.toDouble(), 'g', 17);
    if (v.isNull() || v.isUndefined()) return QByteArray();
    return QJsonDocument(v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject()))
        .toJson(QJsonDocument::Compact);
}

// Values follow the order of t.keys. A column the record lacks still gets an entry, a null one, so
// positions keep lining up with the key columns.
QList<QByteArray> keyOf(const RealtimeTable& t, const QJsonObject& record) {
    QList<QByteArray> key;
    for (const QString& k : t.keys) key << keyValue(record.value(k));
    return key;
}

// The text goes under both "error" and "message", so a client may read either. The header lets
// browser pages from other origins see the reply.
GatewayReply errorReply(int status, const QString& message) {
    return GatewayReply::json(
               status, QJsonObject{{QStringLiteral("error"), message}, {QStringLiteral("message"), message}})
        .setHeader("Access-Control-Allow-Origin", "*");
}

}  // namespace

// Turns one part's verdicts into frames. Parts of a batch may be encoded at the same time, so this
// works on the part and the batch alone and locks the one thing it changes, batch.encoded. It
// copies the socket pointer but does not use it; send does that.
QList<RealtimeHub::Outgoing> RealtimeHub::encodeDeliveries(Batch& batch, const Part& part,
                                                           const QList<RealtimeDb::RowVerdicts>& verdicts) {
    // verdict[reader][change]; No where nothing was asked
    QList<QList<RealtimeDb::Verdict>> verdict(
        part.readers, QList<RealtimeDb::Verdict>(batch.changes.size(), RealtimeDb::Verdict::No));
    // Row k of the answers is change changeOf[k], and its entry p belongs to reader asked[k][p].
    // With asked[0] = {0, 2} and changeOf[0] = 3, the answers {Yes, No} set verdict[0][3] to Yes
    // and verdict[2][3] to No. An answer list that is too short leaves the rest at No.
    for (int k = 0; k < verdicts.size() && k < part.asked.size(); ++k)
        for (int p = 0; p < verdicts[k].size() && p < part.asked[k].size(); ++p)
            verdict[part.asked[k][p]][part.changeOf[k]] = verdicts[k][p];
    QList<Outgoing> out;
    for (const Delivery& d : part.deliveries) {
        const RealtimeDb::Verdict v = verdict[d.reader][d.change];
        if (v == RealtimeDb::Verdict::No) continue;
        // The database could not say; the client rejoins and reloads rather than miss the change.
        if (v == RealtimeDb::Verdict::Failed) {
            // The null frame is a signal: send answers it with failChannel instead of writing a
            // frame.
            out << Outgoing{d.socket, d.topic, d.generation, QByteArray()};
            continue;
        }
        const RealtimeRowChange& c = batch.changes[d.change];
        const RealtimeTable& t = *batch.tables.constFind(c.table);
        QByteArray ids;
        // A channel gets one frame per change, naming all its bindings that match: bindings 3 and
        // 7 give "ids":[3,7]. If the filters rule out every binding, no frame is made.
        for (const auto& b : *d.bindings)
            if (b.matches(c, t)) ids += (ids.isEmpty() ? "" : ",") + QByteArray::number(b.id);
        if (ids.isEmpty()) continue;
        QByteArray data;
        {
            // Each change encoded once per role, for all the channels it goes to.
            QMutexLocker lock(&batch.mutex);
            // The role is part of the key because changeJson depends on it. The lock is held while
            // encoding, so another part that needs the same text waits for it rather than building
            // it again.
            const auto key = qMakePair(d.change, d.role);
            auto it = batch.encoded.constFind(key);
            if (it == batch.encoded.constEnd()) it = batch.encoded.insert(key, t.changeJson(c, d.role));
            // Taken out under the lock, since another part's insert may move the hash's entries.
            data = *it;
        }
        out << Outgoing{d.socket, d.topic, d.generation,
                        RealtimeEnvelope::encodeTextWith(d.version, d.joinRef, d.topic,
                                                         QStringLiteral("postgres_changes"),
                                                         "{\"data\":" + data + ",\"ids\":[" + ids + "]}")};
    }
    return out;
}

void RealtimeHub::send(const QList<Outgoing>& out, bool flush) {
    // A set, so that a socket with many frames is flushed once, after its last one.
    QSet<RealtimeSocket*> written;
    for (const Outgoing& o : out) {
        // The verdicts may arrive after the socket has gone.
        if (!o.socket) continue;
        if (o.frame.isNull())
            o.socket->failChannel(o.topic, o.generation);
        else
            o.socket->sendChangeFrame(o.topic, o.generation, o.frame);
        written.insert(o.socket);
    }
    // Without workers, process goes straight on to the next blocking query and does not return to
    // the event loop, so the frames would otherwise wait in the sockets' buffers.
    if (flush)
        for (RealtimeSocket* s : written) s->flush();
}

// Zero workers means that the hub asks on its own connection. dbWorkers_ is still at least 1,
// because process divides by it. db_ is built from dbWorkers_ and askHere_, so the class must
// declare both before it.
RealtimeHub::RealtimeHub(const GatewaySettings& settings, int dbWorkers, QObject* parent)
    : QObject(parent),
      settings_(settings),
      dbWorkers_(std::max(1, dbWorkers)),
      askHere_(dbWorkers == 0),
      db_(settings.databaseUrl, dbWorkers_, !askHere_) {
    // Connected here, but started in attach, and then by one hub of a relay only.
    connect(&purge_, &QTimer::timeout, this, [this]() { db_.purge(kKeepChangesSeconds); });
    connect(&websockets_, &QWebSocketServer::newConnection, this, [this]() {
        while (QWebSocket* ws = websockets_.nextPendingConnection()) {
            ws->setParent(nullptr);  // owned by its RealtimeSocket from here on
            accept(std::unique_ptr<QWebSocket>(ws));
        }
    });
}

// Leaving the relay comes first, so that it no longer counts this hub among its members while the
// sockets go. The sockets hold on to the hub and are deleted while its members still exist.
RealtimeHub::~RealtimeHub() {
    if (relay_) relay_->remove(this);
    for (RealtimeSocket* s : sockets_) delete s;
    sockets_.clear();
}

// A hub that shares a relay must have called joinRelay before this: with relay_ unset it takes
// itself for the only hub and starts purging as well.
void RealtimeHub::attach(GatewayServer* server) {
    server->setRealtimeGate([this](const GatewayRequest& r, QTcpSocket* s) { upgrade(r, s); });
    if (!purge_.isActive() && (!relay_ || relay_->first() == this)) purge_.start(60'000);
}

void RealtimeHub::listen() {
    // Once the hub has a socket: a hub of a realtime lane that never gets one holds no connection.
    if (listener_) return;
    // The signals are connected before start, so no early notification is lost. The tables and the
    // listener may become ready in either order; checkLive waits for both.
    listener_ = new RealtimeListener(settings_.databaseUrl, this);
    connect(listener_, &RealtimeListener::notified, this, &RealtimeHub::onNotified);
    connect(listener_, &RealtimeListener::announced, this, &RealtimeHub::onAnnounced);
    connect(listener_, &RealtimeListener::listening, this, &RealtimeHub::onListening);
    connect(listener_, &RealtimeListener::lost, this, &RealtimeHub::onLost);
    loadTables();
    listener_->start();
}

// admit has already answered and begun closing the socket when it returns false. Otherwise the
// WebSocket server takes the socket over, and it comes back through newConnection to accept.
void RealtimeHub::upgrade(const GatewayRequest& request, QTcpSocket* socket) {
    if (admit(request, socket)) websockets_.handleConnection(socket);
}

bool RealtimeHub::admit(const GatewayRequest& request, QTcpSocket* socket) {
    const QByteArray apikey = request.queryValue(QStringLiteral("apikey")).toUtf8();
    if (apikey.isEmpty()) {
        refuse(socket, 401, "Unauthorized",
               QJsonObject{{QStringLiteral("message"), QStringLiteral("No API key found in request")},
                           {QStringLiteral("hint"),
                            QStringLiteral("No 'apikey' request header or url param was found.")}});
        return false;
    }
    if (apikey != settings_.anonKey && apikey != settings_.serviceKey) {
        refuse(socket, 401, "Unauthorized",
               QJsonObject{{QStringLiteral("message"), QStringLiteral("Invalid API key")}});
        return false;
    }
    // Checked before the handshake, so that the client gets a readable 400 instead of a closed
    // WebSocket.
    if (!RealtimeEnvelope::versionOf(request.queryValue(QStringLiteral("vsn")))) {
        refuse(
            socket, 400, "Bad Request",
            QJsonObject{{QStringLiteral("message"), QStringLiteral("Unsupported protocol version (vsn)")}});
        return false;
    }
    return true;
}

// After the handshake only the QWebSocket is at hand, so key and version are read again from its
// URL.
void RealtimeHub::accept(std::unique_ptr<QWebSocket> ws) {
    const QUrlQuery query(ws->requestUrl());
    const QByteArray apikey = query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8();
    const auto version = RealtimeEnvelope::versionOf(query.queryItemValue(QStringLiteral("vsn")));
    if (!version || (apikey != settings_.anonKey && apikey != settings_.serviceKey)) {
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, "refused");
        // Deletion is left to the event loop because the closing handshake has only just begun;
        // the unique_ptr would destroy the socket on return.
        ws.release()->deleteLater();
        return;
    }
    listen();
    auto* s = new RealtimeSocket(*this, std::move(ws), *version, apikey);
    sockets_.push_back(s);
    // Queued: a socket may finish while the hub walks the list.
    connect(
        s, &RealtimeSocket::finished, this,
        [this](RealtimeSocket* gone) {
            // Taken off the list before deleteLater, so the hub's loops no longer reach it while
            // it waits to be deleted.
            const auto it = std::find(sockets_.begin(), sockets_.end(), gone);
            if (it != sockets_.end()) sockets_.erase(it);
            gone->deleteLater();
        },
        Qt::QueuedConnection);
}

// Checks signature and expiry first, then the required claims, then whether the token yields a
// caller. On failure code and message are filled in; the caller is set only together with ok.
RealtimeHub::TokenCheck RealtimeHub::verify(const QByteArray& token) const {
    TokenCheck out;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Jwt::Check v = Jwt::verify(token, settings_.jwtSecret, now);
    switch (v.status) {
        case Jwt::Status::Valid:
            break;
        case Jwt::Status::Expired:
            out.code = QStringLiteral("InvalidJWTExpiration");
            // With "exp" at 100 and the clock at 130, the message says 30 seconds.
            out.message = QStringLiteral("Token has expired %1 seconds ago")
                              .arg(now - qint64(v.claims.value(QLatin1String("exp")).toDouble()));
            return out;
        case Jwt::Status::BadSignature:
            out.code = QStringLiteral("JwtSignatureError");
            out.message = QStringLiteral("Failed to validate JWT signature");
            return out;
        case Jwt::Status::Malformed:
            out.code = QStringLiteral("MalformedJWT");
            out.message = QStringLiteral("The token provided is not a valid JWT");
            return out;
    }
    // A correct signature does not prove that these claims exist. A token without a numeric "exp"
    // is refused here, so one that would not expire cannot be used.
    if (!v.claims.value(QLatin1String("role")).isString() ||
        !v.claims.value(QLatin1String("exp")).isDouble()) {
        out.code = QStringLiteral("MalformedJWT");
        out.message = QStringLiteral("Fields `role` and `exp` are required in JWT");
        return out;
    }
    const Caller::Check c = Caller::fromToken(token, settings_);
    if (!c.ok()) {
        out.code = QStringLiteral("Unauthorized");
        out.message = c.reason;
        return out;
    }
    out.ok = true;
    out.caller = c.caller;
    return out;
}

void RealtimeHub::ask(const Caller& caller, const QByteArray& sql, const QList<QByteArray>& params,
                      QObject* context, VerdictDone done) {
    // The query runs under the caller's role and claims, so row policies apply to it. Empty claims
    // become "{}" to remain valid JSON.
    RealtimeDb::Check q{caller.role, caller.claimsJson.isEmpty() ? QByteArray("{}") : caller.claimsJson,
                        caller.userId.toUtf8(), sql, params};
    db_.check({q}, context, [done = std::move(done)](const QList<RealtimeDb::Answer>& a) {
        // An empty answer list counts as Failed, so the caller still gets a verdict.
        done(a.isEmpty() ? RealtimeDb::Verdict::Failed : a.first().verdict);
    });
}

void RealtimeHub::isMember(const Caller& caller, const QString& chatId, QObject* context, VerdictDone done) {
    // Whoever may read the chat's row belongs to it; the policies of chats say who that is.
    ask(caller, "select 1 from public.chats where id = $1::uuid", {chatId.toUtf8()}, context,
        std::move(done));
}

void RealtimeHub::joinRelay(std::shared_ptr<RealtimeRelay> relay) {
    relay_ = std::move(relay);
    relay_->add(this);
}

// "from" is null for messages that came over HTTP. No socket equals null, so none is then treated
// as the sender.
void RealtimeHub::broadcast(const RealtimeSocket* from, const RealtimeBroadcast& b) {
    deliverHere(from, b);
    if (relay_) relay_->broadcast(this, b);
}

void RealtimeHub::deliverHere(const RealtimeSocket* from, const RealtimeBroadcast& b) {
    for (RealtimeSocket* s : sockets_) {
        const auto it = s->joins().find(b.topic);
        // A channel that is still joining is not ready and gets nothing yet.
        if (it == s->joins().end() || !it->second->ready) continue;
        // The sending socket hears its own message only if it joined with broadcastSelf.
        if (s == from && !it->second->broadcastSelf) continue;
        s->deliverBroadcast(*it->second, b);
    }
}

// "inbox:" and "calls:" channels belong to the user whose id follows the prefix: "inbox:ab12" is
// open to user AB12 and to the service role. Any other name has a null owner and is open to all
// callers.
bool RealtimeHub::mayJoin(const Caller& caller, const QString& name) {
    const QString owner = ownerOf(name);
    return owner.isNull() || caller.role == "service_role" ||
           caller.userId.compare(owner, Qt::CaseInsensitive) == 0;
}

// Even the owner may not send to an owned channel, only listen; messages there come from the
// service role.
bool RealtimeHub::mayBroadcast(const Caller& caller, const QString& name) {
    return ownerOf(name).isNull() || caller.role == "service_role";
}

QString RealtimeHub::ownerOf(const QString& name) {
    // Expects the name without its leading "realtime:", as handleHttp passes it.
    for (const QLatin1String prefix : {QLatin1String("inbox:"), QLatin1String("calls:")})
        if (name.startsWith(prefix)) return name.mid(prefix.size());
    return {};
}

// ---- row changes ----

void RealtimeHub::loadTables() {
    // A call made while a load is under way is dropped. The flag is cleared before the retry is
    // scheduled, or the retry itself would be dropped.
    if (loadingTables_) return;
    loadingTables_ = true;
    db_.loadCatalog(this, [this](const RealtimeDb::Catalog& c) {
        loadingTables_ = false;
        if (!c.ok) {
            qWarning().noquote() << "realtime: published tables not loaded:" << c.error;
            QTimer::singleShot(2000, this, &RealtimeHub::loadTables);
            return;
        }
        const bool first = !tablesLoaded_;
        tables_ = c.tables;
        tablesLoaded_ = true;
        // The first load starts from the newest stored change, so old history is not replayed.
        // Later loads must leave lastSeen_ alone: moving it forward would skip the changes that
        // catching up still has to read.
        if (first) lastSeen_ = std::max(lastSeen_, c.lastChangeId);
        checkLive();
        // Changes may have gathered while pump was turning back for lack of tables.
        pump();
    });
}

// Brings an id alone, so pump has to fetch the row; onAnnounced brings the whole row and can spare
// that query. In both, only the arrival that fills an empty queue schedules a pump, and the later
// ones ride along.
void RealtimeHub::onNotified(qint64 id) {
    pending_ << id;
    pumpSoon();
}

void RealtimeHub::onAnnounced(const RealtimeRowChange& change) {
    announced_ << change;
    pumpSoon();
}

void RealtimeHub::pumpSoon() {
    // Notifications come in bursts; one pass of the event loop gathers a burst into one batch.
    if (pending_.size() + announced_.size() == 1) QTimer::singleShot(0, this, &RealtimeHub::pump);
}

void RealtimeHub::onListening() {
    // From the second time on, the listener has been away: changes after lastSeen_ are read back
    // from the database, and the tables are loaded again because they may have changed meanwhile.
    if (everListened_) {
        catchUp_ = true;
        loadTables();
    }
    everListened_ = true;
    checkLive();
    pump();
}

// Runs f at once, inside this call, when the hub is live. Otherwise f waits for checkLive, which
// drops it if its context has gone by then.
void RealtimeHub::whenLive(QObject* context, std::function<void()> f) {
    if (live_)
        f();
    else
        waitingForLive_.emplace_back(context, std::move(f));
}

void RealtimeHub::checkLive() {
    if (live_ || !tablesLoaded_ || !everListened_) return;
    live_ = true;
    // The list is emptied before the callbacks run, and live_ is already true, so a callback that
    // calls whenLive runs directly and does not touch the list being walked.
    for (auto& [context, f] : std::exchange(waitingForLive_, {}))
        if (context) f();
}

void RealtimeHub::onLost() {
    // Changes committed from now until the listener is back may never be announced: every channel
    // that listens to changes is told to rejoin, and its client reloads what it shows.
    for (RealtimeSocket* s : sockets_) {
        // Topics are copied first, since failing a channel may change the map being walked.
        QStringList topics;
        for (const auto& [topic, j] : s->joins())
            if (j->ready && j->listensToChanges()) topics << topic;
        for (const QString& t : topics) s->failChannel(t);
    }
}

// Also records the id, so a second call with the same one returns true. The set answers the
// lookup, and the list remembers the order so that the oldest id leaves when the 20,001st comes
// in.
bool RealtimeHub::seen(qint64 id) {
    if (recent_.contains(id)) return true;
    recent_.insert(id);
    recentOrder_ << id;
    if (recentOrder_.size() > kRecentIds) recent_.remove(recentOrder_.takeFirst());
    return false;
}

void RealtimeHub::pump() {
    // May be called at any time: while a batch runs or the tables are not loaded it does nothing,
    // and the end of either calls it again.
    if (busy_ || !tablesLoaded_) return;
    QList<qint64> ids;
    QList<RealtimeRowChange> whole;
    const bool catchingUp = catchUp_;
    if (catchingUp) {
        // What was announced meanwhile is read back with the rest.
        catchUp_ = false;
        // pending_ is not cleared: its ids are fetched in the next pass, and those already read
        // back are dropped by seen.
        announced_.clear();
    } else if (!pending_.isEmpty() || !announced_.isEmpty()) {
        ids = std::exchange(pending_, {});
        whole = std::exchange(announced_, {});
    } else {
        return;
    }
    busy_ = true;
    // Whole rows alone need no query and are processed at once.
    if (!catchingUp && ids.isEmpty()) {
        process(whole);
        return;
    }
    auto fetched = [this, ids, whole, catchingUp](const RealtimeDb::Changes& c) {
        if (!c.ok) {
            // The database did not answer: try the same batch again shortly.
            busy_ = false;
            if (catchingUp) {
                catchUp_ = true;
            } else {
                // The failed batch goes back in front of whatever arrived meanwhile. busy_ is
                // already false, or the retry would return at once.
                pending_ = ids + pending_;
                announced_ = whole + announced_;
            }
            QTimer::singleShot(1000, this, &RealtimeHub::pump);
            return;
        }
        // A full page suggests that more rows are waiting: 1000 rows bring another pass from the
        // new lastSeen_, 999 end the catching up.
        if (catchingUp && c.rows.size() == kCatchUpBatch) catchUp_ = true;
        QList<RealtimeRowChange> all = c.rows + whole;
        // Fetched and announced rows are two separate runs; sorting by id puts them back into one
        // sequence.
        std::stable_sort(all.begin(), all.end(),
                         [](const RealtimeRowChange& a, const RealtimeRowChange& b) { return a.id < b.id; });
        process(all);
    };
    if (catchingUp)
        db_.fetchAfter(lastSeen_, kCatchUpBatch, this, std::move(fetched));
    else
        db_.fetch(ids, this, std::move(fetched));
}

// Works out which channels want which changes, asks the database once per identity and row, and
// hands the answers to encodeDeliveries. Every way out must end with busy_ false and a call to
// pump, or later changes would stay queued.
void RealtimeHub::process(const QList<RealtimeRowChange>& all) {
    auto batch = std::make_shared<Batch>();
    QList<RealtimeRowChange>& changes = batch->changes;
    for (const RealtimeRowChange& c : all) {
        if (seen(c.id)) continue;
        // Comes before the table check, so a change to a table that is not published still moves
        // the mark and is not read again when catching up.
        lastSeen_ = std::max(lastSeen_, c.id);
        if (!tables_.contains(c.table)) continue;
        changes << c;
        membershipMayHaveChanged(c);
    }
    // The batch keeps its own copy, so a reload of the tables while verdicts are awaited does not
    // change what encodeDeliveries reads.
    batch->tables = tables_;
    // Each identity is asked once per change it wants, however many channels share it. Identities of
    // one socket sit side by side, so they mostly fall into the same part. The channels are taken as
    // they are now: one that joins later gets the next changes; one that goes or joins again
    // meanwhile is skipped when its frame is sent.
    QList<RealtimeDb::Reader> readers;
    // readers, wanted and channels run in parallel: entry r of each belongs to the same identity.
    QList<QList<bool>> wanted;        // per reader, per change
    QList<QList<Delivery>> channels;  // per reader
    QHash<QByteArray, int> readerOf;
    for (RealtimeSocket* s : sockets_) {
        for (const auto& [topic, j] : s->joins()) {
            if (!j->ready) continue;
            for (int i = 0; i < changes.size(); ++i) {
                // Filters are looked at only for rows the caller may read (see encodeDeliveries).
                if (!j->wants(changes[i])) continue;
                int r = readerOf.value(j->identity, -1);
                if (r < 0) {
                    r = int(readers.size());
                    readerOf.insert(j->identity, r);
                    readers << RealtimeDb::Reader{j->caller.role, j->caller.claimsJson,
                                                  j->caller.userId.toUtf8()};
                    wanted << QList<bool>(changes.size(), false);
                    channels << QList<Delivery>();
                }
                wanted[r][i] = true;
                // One entry per channel and change. The generation is noted now, so that a channel
                // which joined again in the meantime can be told from this one.
                channels[r] << Delivery{
                    i, r, s, topic, j->joinRef, j->generation, j->caller.role, s->version(), j->bindings};
            }
        }
    }
    if (readers.isEmpty()) {
        busy_ = false;
        pump();
        return;
    }
    QList<RealtimeDb::RowQuestion> questions;
    for (const RealtimeRowChange& c : changes) {
        RealtimeDb::RowQuestion q;
        q.table = tables_[c.table];
        // A deleted row can no longer be looked up, so its question carries the old keys but
        // neither key nor record.
        q.deleted = c.op == QLatin1String("DELETE");
        if (!q.deleted) {
            q.key = keyOf(q.table, c.record);
            q.record = QJsonDocument(c.record).toJson(QJsonDocument::Compact);
        }
        q.oldKeys = QJsonDocument(c.oldKeys).toJson(QJsonDocument::Compact);
        questions << q;
    }
    // Parts of at most kReadersPerPart, so the first frames leave early; with workers, in whole rounds
    // of them, so none idles while another still has two parts to go.
    const int n = int(readers.size());
    // Rounds up twice. With 300 readers and 4 workers, rounds = 555 / 256 = 2 and per = 307 / 8 =
    // 38, which makes 8 parts, two for each worker. Without workers the parts are simply 64 long,
    // so 300 readers make 5.
    const int rounds = (n + dbWorkers_ * kReadersPerPart - 1) / (dbWorkers_ * kReadersPerPart);
    const int per = askHere_ ? kReadersPerPart : (n + dbWorkers_ * rounds - 1) / (dbWorkers_ * rounds);
    batch->remaining = (n + per - 1) / per;
    for (int start = 0; start < n; start += per) {
        const int end = std::min(n, start + per);
        Part part;
        part.readers = end - start;
        QList<RealtimeDb::RowQuestion> rows;
        for (int i = 0; i < changes.size(); ++i) {
            // Copied for each part, because readers are numbered from the part's start: with start
            // 38, reader 40 is asked as 2.
            RealtimeDb::RowQuestion q = questions[i];
            for (int r = start; r < end; ++r)
                if (wanted[r][i]) q.readers << r - start;
            // A change nobody in this part wants is left out. Row numbers then differ from change
            // numbers, and changeOf keeps the link.
            if (q.readers.isEmpty()) continue;
            part.asked << q.readers;
            part.changeOf << i;
            rows << q;
        }
        // All deliveries of a channel belong to one reader and so to one part. Parts may finish in
        // any order without mixing up a channel's changes.
        for (int r = start; r < end; ++r)
            for (Delivery d : channels[r]) {
                d.reader = r - start;
                part.deliveries << d;
            }
        // A socket's frames leave in the order of the changes (those of a channel always do).
        std::stable_sort(part.deliveries.begin(), part.deliveries.end(),
                         [](const Delivery& a, const Delivery& b) { return a.change < b.change; });
        if (askHere_) {
            // This lane's own connection: no hand-over to a worker and back for each part.
            send(encodeDeliveries(*batch, part, db_.readersHere(rows, readers.mid(start, end - start))),
                 true);
            continue;
        }
        // The first callback builds the frames from the batch and part it holds; the second sends
        // them and touches the hub's state.
        db_.readers(
            std::move(rows), readers.mid(start, end - start), this,
            [batch, part = std::move(part)](const QList<RealtimeDb::RowVerdicts>& verdicts) {
                return encodeDeliveries(*batch, part, verdicts);
            },
            [this, batch](const QList<Outgoing>& out) {
                send(out, false);
                // The last part to come back, whichever it is, frees the hub for the next batch.
                if (--batch->remaining > 0) return;
                busy_ = false;
                pump();
            });
    }
    // The parts were all answered inside the loop, so the batch ends here; with workers, the last
    // callback ends it.
    if (askHere_) {
        busy_ = false;
        pump();
    }
}

void RealtimeHub::membershipMayHaveChanged(const RealtimeRowChange& c) {
    // A new member cannot cost anyone access, so inserts are skipped. Updates and deletes are
    // looked up by the old keys, which name the membership that may have ended.
    if (c.table != QLatin1String("chat_members") || c.op == QLatin1String("INSERT")) return;
    const QString chat = c.oldKeys.value(QLatin1String("chat_id")).toString();
    const QString user = c.oldKeys.value(QLatin1String("user_id")).toString();
    for (RealtimeSocket* s : sockets_) {
        QStringList topics;
        for (const auto& [topic, j] : s->joins())
            if (j->ready && j->typingChat.compare(chat, Qt::CaseInsensitive) == 0 &&
                j->caller.userId.compare(user, Qt::CaseInsensitive) == 0)
                topics << topic;
        for (const QString& t : topics) s->recheckMembership(t);
    }
}

// ---- HTTP broadcast ----

void RealtimeHub::handleHttp(const GatewayRequest& request, std::function<void(GatewayReply)> respond) {
    // Takes either a "messages" list or a single message whose topic and event are in the path.
    // All messages pass all checks before the first is sent, so a refused request delivers
    // nothing.
    const QByteArray base = "/realtime/v1/api/broadcast";
    if (!request.under(base) || request.method != "POST")
        return respond(errorReply(404, QStringLiteral("Not found")));
    const Caller::Check who = Caller::resolve(request, settings_);
    if (!who.ok()) {
        const bool noKey = who.failure == Caller::Failure::NoApiKey;
        return respond(errorReply(
            401, noKey ? QStringLiteral("No API key found in request")
                       : (who.failure == Caller::Failure::BadApiKey ? QStringLiteral("Invalid API key")
                                                                    : who.reason)));
    }
    QList<RealtimeBroadcast> messages;
    const QByteArray rest = request.rawPath.mid(base.size());
    if (rest.isEmpty() || rest == "/") {
        const QJsonDocument doc = QJsonDocument::fromJson(request.body);
        const QJsonArray list = doc.object().value(QLatin1String("messages")).toArray();
        if (!doc.isObject() || list.isEmpty())
            return respond(errorReply(400, QStringLiteral("Expected {\"messages\": [...]}")));
        for (const QJsonValue& v : list) {
            const QJsonObject o = v.toObject();
            if (o.value(QLatin1String("private")).toBool())
                return respond(errorReply(403, QStringLiteral("Private channels are not available")));
            RealtimeBroadcast b;
            b.topic = QStringLiteral("realtime:") + o.value(QLatin1String("topic")).toString();
            b.event = o.value(QLatin1String("event"));
            b.payload = o.value(QLatin1String("payload"));
            // "realtime:" is 9 characters long, so a size of 9 means an empty topic.
            if (!b.event.isString() || b.topic.size() == 9)
                return respond(errorReply(400, QStringLiteral("Each message needs a topic and an event")));
            messages << b;
        }
    } else {
        // /<topic>/events/<event>
        const QList<QByteArray> parts = rest.mid(1).split('/');
        // "/room1/events/ping" splits into room1, events and ping. Decoding comes after the split,
        // so an encoded slash inside a topic does not create another part.
        if (parts.size() != 3 || parts[1] != "events" || parts[0].isEmpty() || parts[2].isEmpty())
            return respond(errorReply(404, QStringLiteral("Not found")));
        if (request.queryValue(QStringLiteral("private")) == QLatin1String("true"))
            return respond(errorReply(403, QStringLiteral("Private channels are not available")));
        RealtimeBroadcast b;
        b.topic = QStringLiteral("realtime:") + QString::fromUtf8(QByteArray::fromPercentEncoding(parts[0]));
        b.event = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[2]));
        if (request.contentType() == "application/json") {
            QJsonParseError err;
            // The added brackets let a bare value such as 5 or "hi" be parsed as a document. The
            // size check then refuses an empty body, which gives no element, and "1,2", which
            // gives two.
            const QJsonDocument doc = QJsonDocument::fromJson("[" + request.body + "]", &err);
            if (err.error != QJsonParseError::NoError || doc.array().size() != 1)
                return respond(errorReply(400, QStringLiteral("The body is not JSON")));
            b.payload = doc.array().at(0);
        } else {
            b.raw = true;
            b.bytes = request.body;
        }
        messages << b;
    }
    for (const RealtimeBroadcast& b : messages)
        if (!mayBroadcast(who.caller, b.topic.mid(9)))
            return respond(errorReply(
                403, QStringLiteral("You do not have permissions to write to this Channel topic")));
    // A JSON payload is measured as the indented text of a one-element array, so brackets and line
    // breaks count towards the limit.
    for (const RealtimeBroadcast& b : messages)
        if ((b.raw ? b.bytes.size() : QJsonDocument(QJsonArray{b.payload}).toJson().size()) >
            maxBroadcastBytes)
            return respond(errorReply(413, QStringLiteral("payload_size_exceeded")));

    // Typing channels take messages only from members of their chat, sent under their own id.
    const Caller caller = who.caller;
    QStringList chats;
    for (RealtimeBroadcast& b : messages) {
        if (!b.topic.startsWith(QLatin1String("realtime:typing:"))) continue;
        // "realtime:typing:" is 16 characters long; what follows is the chat's id.
        chats << b.topic.mid(16);
        // Overwrites any "user_id" the client put in. A caller without a user id keeps the payload
        // as it was sent.
        if (!caller.userId.isEmpty() && b.payload.isObject()) {
            QJsonObject inner = b.payload.toObject();
            inner.insert(QStringLiteral("user_id"), caller.userId);
            b.payload = inner;
        }
    }
    // Copies the messages, so it has to come after the loop that writes the user ids into them.
    auto send = [this, messages]() {
        for (const RealtimeBroadcast& b : messages) broadcast(nullptr, b);
        return GatewayReply::empty(202).setHeader("Access-Control-Allow-Origin", "*");
    };
    if (chats.isEmpty()) return respond(send());
    // Answers come back on the main thread, one by one; the reply goes once all are in.
    struct Gather {
        int remaining = 0;
        bool refused = false;
    };
    auto gather = std::make_shared<Gather>();
    // Set before the first question, since each answer counts it down. A chat named twice is asked
    // and counted twice.
    gather->remaining = int(chats.size());
    for (const QString& chat : chats)
        isMember(caller, chat, this, [gather, send, respond](RealtimeDb::Verdict v) {
            // Failed counts as a refusal too: without a clear Yes for every chat, no message is
            // sent.
            if (v != RealtimeDb::Verdict::Yes) gather->refused = true;
            if (--gather->remaining > 0) return;
            respond(gather->refused
                        ? errorReply(403, QStringLiteral(
                                              "You do not have permissions to write to this Channel topic"))
                        : send());
        });
}
