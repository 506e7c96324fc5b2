/*
 * Runs the channel protocol of one websocket. Incoming frames restart the silence clock, are
 * decoded for the socket's envelope version and go to handle(), which answers heartbeats, starts
 * joins and passes the rest to a channel whose join was answered. Channels live in joins_ by
 * topic; a join may wait for the hub or for a membership answer, so each one gets a new
 * generation, and late answers and change frames are dropped when it no longer matches. Outgoing
 * messages end in sendFrame(), which checks the backlog, and finished tells the owner that the
 * socket is done.
 */
#include "backend/gateway/realtime_socket.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

#include "backend/gateway/realtime_hub.h"

namespace {

// watchdog() looks every 10 s, so a silent client is closed somewhere between 60 and 70 s after
// its last message.
constexpr int kSilenceLimitMs = 60'000;
// A client that reads nothing while changes keep coming is cut off before it eats the memory.
constexpr qint64 kMaxBacklog = 32LL * 1024 * 1024;
// What one socket may hold, so that one client cannot make every change cost the whole service.
constexpr int kMaxChannels = 100;
constexpr int kMaxListeners = 100;
const QString kTopicPrefix = QStringLiteral("realtime:");

QJsonObject ok(const QJsonObject& response = {}) {
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                       {QStringLiteral("response"), response}};
}

// Compact JSON of any value, scalars included.
QByteArray jsonText(const QJsonValue& v) {
    if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    // QJsonDocument takes only objects and arrays at the top, so a scalar is wrapped in an array
    // and the brackets are cut off: "hi" becomes ["hi"], then "hi" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

bool knownEvent(const QString& e) {
    return e == QLatin1String("*") || e.compare(QLatin1String("INSERT"), Qt::CaseInsensitive) == 0 ||
           e.compare(QLatin1String("UPDATE"), Qt::CaseInsensitive) == 0 ||
           e.compare(QLatin1String("DELETE"), Qt::CaseInsensitive) == 0;
}

QString unauthorized(const QString& name) {
    return QStringLiteral("You do not have permissions to read from this Channel topic: %1").arg(name);
}

}  // namespace

RealtimeSocket::RealtimeSocket(RealtimeHub& hub, std::unique_ptr<QWebSocket> socket,
                               RealtimeEnvelope::Version version, QByteArray apiKey, QObject* parent)
    : QObject(parent), hub_(hub), socket_(std::move(socket)), version_(version), apiKey_(std::move(apiKey)) {
    // Refused from the frame's header on, before its payload is read in.
    socket_->setMaxAllowedIncomingFrameSize(1024 * 1024);
    socket_->setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
    connect(socket_.get(), &QWebSocket::textMessageReceived, this, &RealtimeSocket::onText);
    connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, &RealtimeSocket::onBinary);
    connect(socket_.get(), &QWebSocket::disconnected, this, [this]() {
        // sendFrame() sets closing_ and emits finished itself when it cuts off a slow client; this
        // check keeps the disconnect that follows from emitting it again.
        if (closing_) return;
        closing_ = true;
        emit finished(this);
    });
    lastHeard_.start();
    connect(&watchdog_, &QTimer::timeout, this, &RealtimeSocket::watchdog);
    watchdog_.start(10'000);
}

RealtimeSocket::~RealtimeSocket() {
    // The socket may still emit disconnected while it is being destroyed, and the handler must not
    // announce an object that is going away.
    closing_ = true;
    if (socket_) socket_->disconnect(this);
}

void RealtimeSocket::watchdog() {
    if (lastHeard_.elapsed() > kSilenceLimitMs)
        socket_->close(QWebSocketProtocol::CloseCodeNormal, "heartbeat timeout");
}

void RealtimeSocket::onText(const QString& text) {
    lastHeard_.restart();
    const auto m = RealtimeEnvelope::decodeText(version_, text.toUtf8());
    if (m) handle(*m);
}

void RealtimeSocket::onBinary(const QByteArray& frame) {
    lastHeard_.restart();
    if (version_ != RealtimeEnvelope::Version::V2) return;
    const auto m = RealtimeEnvelope::decodeBinary(frame);
    if (m) handle(*m);
}

void RealtimeSocket::handle(const RealtimeMessage& m) {
    // The phoenix topic belongs to the connection and not to a channel, so it is handled before
    // joins_ is looked at; other events on it get no answer.
    if (m.topic == QLatin1String("phoenix")) {
        if (m.event == QLatin1String("heartbeat")) reply(m, QStringLiteral("ok"), {});
        return;
    }
    if (m.event == QLatin1String("phx_join")) {
        // The message is copied into the closure, as the hub may run it after the decoded original
        // is gone. By then tables() is filled for the listener checks in join().
        hub_.whenLive(this, [this, m]() { join(m); });
        return;
    }
    const auto it = joins_.find(m.topic);
    // A channel still waiting for its membership answer counts as unmatched, so nothing can be
    // broadcast through it before the join is granted.
    if (it == joins_.end() || !it->second->ready) {
        if (m.event == QLatin1String("phx_leave")) {
            reply(m, QStringLiteral("ok"), {});
            return;
        }
        if (m.ref.isString())
            reply(m, QStringLiteral("error"),
                  QJsonObject{{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
        return;
    }
    RealtimeJoin& j = *it->second;
    if (m.event == QLatin1String("phx_leave")) {
        leave(m);
    } else if (m.event == QLatin1String("access_token")) {
        updateToken(m, j);
    } else if (m.event == QLatin1String("broadcast")) {
        broadcast(m, j);
    } else if (m.ref.isString()) {
        // Presence is not offered; anything else is unknown.
        reply(m, QStringLiteral("error"),
              QJsonObject{{QStringLiteral("reason"),
                           QStringLiteral("%1 is not available on this server").arg(m.event)}});
    }
}

// Nothing is stored in joins_ until the checks of topic, token, rights and limits have passed, so
// a join refused by them leaves an earlier channel on the same topic as it was. A refused
// membership question comes later, when the earlier channel has already been replaced.
void RealtimeSocket::join(const RealtimeMessage& m) {
    auto fail = [&](const QString& reason) {
        reply(m, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), reason}});
    };
    if (!m.topic.startsWith(kTopicPrefix) || m.topic.size() == kTopicPrefix.size()) {
        fail(QStringLiteral("Unknown Error on Channel"));
        return;
    }
    // A missing or non-object payload or config reads as empty, which gives a join without
    // listeners, on the socket's API key and with both broadcast options off.
    const QJsonObject payload = m.payload.toObject();
    const QJsonObject config = payload.value(QLatin1String("config")).toObject();
    QByteArray token = payload.value(QLatin1String("access_token")).toString().toUtf8();
    // Opaque keys carry no claims; the socket's API key stands in.
    if (token.isEmpty() || token.startsWith("sb_")) token = apiKey_;
    const RealtimeHub::TokenCheck check = hub_.verify(token);
    if (!check.ok) {
        fail(check.code + QStringLiteral(": ") + check.message);
        return;
    }
    const QString name = m.topic.mid(kTopicPrefix.size());
    if (config.value(QLatin1String("private")).toBool() || !RealtimeHub::mayJoin(check.caller, name)) {
        fail(QStringLiteral("Unauthorized: ") + unauthorized(name));
        return;
    }
    const QJsonArray listeners = config.value(QLatin1String("postgres_changes")).toArray();
    // The count starts at 1 for this join. With 99 other channels the total is 100 and passes,
    // with 100 others it is 101 and fails; joining one of 100 held topics again also passes,
    // because its old channel is skipped. Listeners add up the same way: 60 elsewhere leave room
    // for 40 here.
    qsizetype channels = 1, listening = listeners.size();
    for (const auto& [topic, other] : joins_) {
        if (topic == m.topic) continue;  // replaced by this join
        ++channels;
        listening += qsizetype(other->bindings->size());
    }
    if (channels > kMaxChannels) {
        fail(QStringLiteral("ChannelRateLimitReached: Too many channels"));
        return;
    }
    if (listening > kMaxListeners) {
        fail(QStringLiteral("Unable to subscribe to changes: at most %1 listeners per connection")
                 .arg(kMaxListeners));
        return;
    }

    auto j = std::make_unique<RealtimeJoin>();
    j->topic = m.topic;
    j->name = name;
    j->joinRef = m.joinRef.isString() ? m.joinRef.toString() : m.refText();
    j->caller = check.caller;
    j->identity = RealtimeJoin::identityOf(check.caller);
    const QJsonObject bc = config.value(QLatin1String("broadcast")).toObject();
    j->broadcastSelf = bc.value(QLatin1String("self")).toBool();
    j->broadcastAck = bc.value(QLatin1String("ack")).toBool();
    if (name.startsWith(QLatin1String("typing:"))) j->typingChat = name.mid(7);
    // The numbers rise over all topics of the socket, so a topic joined again does not get the
    // number of its earlier channel.
    j->generation = ++generation_;

    // The reply echoes every listener in order, with exactly the keys it came with, plus its id.
    QJsonArray echo;
    QStringList problems;
    std::vector<RealtimeBinding> bindings;
    for (const QJsonValue& v : listeners) {
        const QJsonObject l = v.toObject();
        RealtimeBinding b;
        b.id = hub_.nextBindingId();
        b.event = l.value(QLatin1String("event")).toString();
        b.schema = l.value(QLatin1String("schema")).toString();
        b.table = l.value(QLatin1String("table")).toString();
        const QString filterText = l.value(QLatin1String("filter")).toString();
        QJsonObject e = l;
        e.insert(QStringLiteral("id"), double(b.id));
        echo.append(e);

        QString why;
        const auto filter = RealtimeFilter::parse(filterText, &why);
        const bool anyTable = b.table.isEmpty() || b.table == QLatin1String("*");
        // A bad listener does not fail the join. It stays in the list with active false, and why
        // keeps the reason: the first of the event, schema and table checks that fails, which
        // replaces whatever parse() left there, or else a column the filter names but the table
        // lacks. With any table allowed there is no single table to look columns up in, so they
        // are not checked.
        if (!knownEvent(b.event))
            why = QStringLiteral("unknown event \"%1\"").arg(b.event);
        else if (b.schema != QLatin1String("public") && b.schema != QLatin1String("*"))
            why = QStringLiteral("schema \"%1\" is not published").arg(b.schema);
        else if (!anyTable && !hub_.tables().contains(b.table))
            why = QStringLiteral("table \"%1\" is not published").arg(b.table);
        else if (filter && !anyTable) {
            const RealtimeTable& t = hub_.tables()[b.table];
            for (const auto& c : filter->conditions())
                if (!t.hasColumn(c.column))
                    why = QStringLiteral("no column \"%1\" in %2").arg(c.column, b.table);
        }
        if (filter) b.filter = *filter;
        b.active = filter.has_value() && why.isEmpty();
        if (!b.active)
            problems << QStringLiteral(
                            "Unable to subscribe to changes with given parameters. [event: %1, schema: %2, "
                            "table: %3, filters: %4]: %5")
                            .arg(b.event, b.schema, b.table, filterText, why);
        bindings.push_back(std::move(b));
    }
    j->bindings = std::make_shared<const std::vector<RealtimeBinding>>(std::move(bindings));

    // A new join on a topic replaces the earlier one.
    const QString topic = m.topic;
    const quint64 generation = j->generation;
    const QString chat = j->typingChat;
    const Caller caller = j->caller;
    // Stored before the membership question is asked, so that its answer can find the channel by
    // topic and generation. The earlier channel goes here, and its expiry timer with it.
    joins_[topic] = std::move(j);
    if (chat.isEmpty()) {
        finishJoin(topic, generation, m.ref, echo, problems);
        return;
    }
    const QJsonValue ref = m.ref;
    const QJsonValue joinRef = m.joinRef;
    hub_.isMember(caller, chat, this,
                  [this, topic, generation, ref, joinRef, echo, problems, name](RealtimeDb::Verdict v) {
                      // The topic may have been joined again meanwhile: if this join was
                      // generation 4 and the channel now has 5, the answer belongs to the old one
                      // and is dropped.
                      const auto it = joins_.find(topic);
                      if (it == joins_.end() || it->second->generation != generation) return;
                      if (v == RealtimeDb::Verdict::Yes) {
                          finishJoin(topic, generation, ref, echo, problems);
                          return;
                      }
                      // An unanswered question refuses the join as well, only with another reason;
                      // recheckMembership() treats it the other way for a channel that is already
                      // running.
                      joins_.erase(it);
                      RealtimeMessage to;
                      to.topic = topic;
                      to.ref = ref;
                      to.joinRef = joinRef;
                      reply(to, QStringLiteral("error"),
                            QJsonObject{{QStringLiteral("reason"),
                                         v == RealtimeDb::Verdict::No
                                             ? QStringLiteral("Unauthorized: ") + unauthorized(name)
                                             : QStringLiteral("Unknown Error on Channel")}});
                  });
}

void RealtimeSocket::finishJoin(const QString& topic, quint64 generation, const QJsonValue& ref,
                                const QJsonArray& echo, const QStringList& problems) {
    const auto it = joins_.find(topic);
    if (it == joins_.end() || it->second->generation != generation) return;
    RealtimeJoin& j = *it->second;
    j.ready = true;
    RealtimeMessage r;
    r.topic = topic;
    r.event = QStringLiteral("phx_reply");
    r.ref = ref;
    r.joinRef = j.joinRef;
    r.payload = ok(QJsonObject{{QStringLiteral("postgres_changes"), echo}});
    send(r);
    if (!echo.isEmpty()) {
        for (const QString& p : problems)
            sendToChannel(j, QStringLiteral("system"),
                          QJsonObject{{QStringLiteral("extension"), QStringLiteral("postgres_changes")},
                                      {QStringLiteral("status"), QStringLiteral("error")},
                                      {QStringLiteral("message"), p},
                                      {QStringLiteral("channel"), j.name}});
        // With 3 listeners and 1 problem the client gets one error and one ok; with 3 problems it
        // gets three errors and no ok.
        if (problems.size() < echo.size())
            sendToChannel(j, QStringLiteral("system"),
                          QJsonObject{{QStringLiteral("extension"), QStringLiteral("postgres_changes")},
                                      {QStringLiteral("status"), QStringLiteral("ok")},
                                      {QStringLiteral("message"), QStringLiteral("Subscribed to PostgreSQL")},
                                      {QStringLiteral("channel"), j.name}});
    }
    armExpiry(j);
}

// Starts or restarts the channel's one expiry timer from the exp claim of its caller. finishJoin()
// and updateToken() both call it, so a new token moves the deadline.
void RealtimeSocket::armExpiry(RealtimeJoin& j) {
    const qint64 exp = qint64(j.caller.claims.value(QLatin1String("exp")).toDouble());
    if (!j.expiry) {
        j.expiry = std::make_unique<QTimer>();
        j.expiry->setSingleShot(true);
        const QString topic = j.topic;
        connect(j.expiry.get(), &QTimer::timeout, this, [this, topic]() {
            const auto it = joins_.find(topic);
            if (it == joins_.end()) return;
            // The claims are read when the timer fires, so a token taken over since it was set
            // counts. If exp is still ahead, as after a shortened wait, the timer is set again.
            const qint64 e = qint64(it->second->caller.claims.value(QLatin1String("exp")).toDouble());
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            if (now < e) {
                armExpiry(*it->second);
                return;
            }
            closeWithError(topic, QStringLiteral("Token has expired %1 seconds ago").arg(now - e));
        });
    }
    // Timers take ints; far-off expiries are looked at again once a day.
    const qint64 ms = std::clamp<qint64>(exp * 1000 - QDateTime::currentMSecsSinceEpoch(), 0, 86'400'000);
    // An exp 30 s ahead gives about 30000; one three days ahead gives 86400000 and a second look
    // after a day; one already past gives 0 and fires on a following turn of the event loop.
    j.expiry->start(int(ms));
}

// Called by handle() once it has found the channel ready, so the lookup is not checked again.
void RealtimeSocket::leave(const RealtimeMessage& m) {
    const auto it = joins_.find(m.topic);
    // Copied before the erase destroys the join, as phx_close carries it both as join reference
    // and as ref.
    const QString joinRef = it->second->joinRef;
    joins_.erase(it);
    reply(m, QStringLiteral("ok"), {});
    RealtimeMessage close;
    close.topic = m.topic;
    close.event = QStringLiteral("phx_close");
    close.joinRef = joinRef;
    close.ref = joinRef;
    close.payload = QJsonObject();
    send(close);
}

void RealtimeSocket::updateToken(const RealtimeMessage& m, RealtimeJoin& j) {
    const QByteArray token = m.payload.toObject().value(QLatin1String("access_token")).toString().toUtf8();
    if (token.isEmpty() || token.startsWith("sb_")) return;
    const RealtimeHub::TokenCheck check = hub_.verify(token);
    if (!check.ok) {
        closeWithError(m.topic, check.message);
        return;
    }
    // The identity is built from the caller and groups the subscribers that share a row check, so
    // the two must change together.
    j.caller = check.caller;
    j.identity = RealtimeJoin::identityOf(check.caller);
    armExpiry(j);
    if (!j.typingChat.isEmpty()) recheckMembership(j.topic);
}

void RealtimeSocket::recheckMembership(const QString& topic) {
    const auto it = joins_.find(topic);
    if (it == joins_.end() || it->second->typingChat.isEmpty()) return;
    const quint64 generation = it->second->generation;
    const QString name = it->second->name;
    hub_.isMember(it->second->caller, it->second->typingChat, this,
                  [this, topic, generation, name](RealtimeDb::Verdict v) {
                      const auto at = joins_.find(topic);
                      if (at == joins_.end() || at->second->generation != generation) return;
                      // An unanswered question keeps the channel; only a refusal ends it.
                      if (v == RealtimeDb::Verdict::No) closeWithError(topic, unauthorized(name));
                  });
}

void RealtimeSocket::broadcast(const RealtimeMessage& m, RealtimeJoin& j) {
    QJsonObject payload = m.payload.toObject();
    // Counts the user's payload only, as raw bytes or as compact JSON, and not the envelope around
    // it. Exactly 262144 bytes pass, 262145 do not.
    const qint64 size =
        m.rawBroadcast ? m.bytes.size() : jsonText(payload.value(QLatin1String("payload"))).size();
    if (size > RealtimeHub::maxBroadcastBytes) {
        if (m.ref.isString())
            reply(m, QStringLiteral("error"),
                  QJsonObject{{QStringLiteral("error"), QStringLiteral("payload_size_exceeded")}});
        return;
    }
    if (!RealtimeHub::mayBroadcast(j.caller, j.name)) {
        if (m.ref.isString())
            reply(m, QStringLiteral("error"),
                  QJsonObject{
                      {QStringLiteral("reason"),
                       QStringLiteral(
                           "Unauthorized: You do not have permissions to write to this Channel topic")}});
        return;
    }
    RealtimeBroadcast b;
    b.topic = j.topic;
    b.event = payload.value(QLatin1String("event"));
    b.payload = payload.value(QLatin1String("payload"));
    b.raw = m.rawBroadcast;
    b.bytes = m.bytes;
    // On a typing channel the sender is whoever holds the token, whatever the payload says.
    if (!j.typingChat.isEmpty() && !j.caller.userId.isEmpty() && !b.raw) {
        // A payload that is not an object reads as empty here, so "hi" goes out as an object with
        // user_id alone.
        QJsonObject inner = b.payload.toObject();
        inner.insert(QStringLiteral("user_id"), j.caller.userId);
        b.payload = inner;
    }
    hub_.broadcast(this, b);
    // Sent after the hub took the broadcast, and only where the join asked for ack; the refusals
    // above are answered whatever that setting is.
    if (j.broadcastAck && m.ref.isString()) reply(m, QStringLiteral("ok"), {});
}

void RealtimeSocket::deliverBroadcast(const RealtimeJoin& j, const RealtimeBroadcast& b) {
    // V2 sockets get a binary frame when the event is a string. Any other case, and an
    // encodeBroadcast() that returns nothing, falls through to the JSON envelope below.
    if (version_ == RealtimeEnvelope::Version::V2 && b.event.isString()) {
        const auto frame = RealtimeEnvelope::encodeBroadcast(j.topic, b.event.toString(),
                                                             b.raw ? b.bytes : jsonText(b.payload), !b.raw);
        if (frame) {
            sendFrame(*frame, true);
            return;
        }
    }
    // The JSON envelope has no room for raw bytes.
    if (b.raw) return;
    sendToChannel(j, QStringLiteral("broadcast"),
                  QJsonObject{{QStringLiteral("type"), QStringLiteral("broadcast")},
                              {QStringLiteral("event"), b.event},
                              {QStringLiteral("payload"), b.payload}});
}

// Ends a channel from the server's side: the system message gives the reason and phx_close
// follows. Both go out before the erase because they need the join's topic, name and reference. A
// topic that is no longer joined is ignored.
void RealtimeSocket::closeWithError(const QString& topic, const QString& message) {
    const auto it = joins_.find(topic);
    if (it == joins_.end()) return;
    sendToChannel(*it->second, QStringLiteral("system"),
                  QJsonObject{{QStringLiteral("extension"), QStringLiteral("system")},
                              {QStringLiteral("status"), QStringLiteral("error")},
                              {QStringLiteral("message"), message},
                              {QStringLiteral("channel"), it->second->name}});
    sendToChannel(*it->second, QStringLiteral("phx_close"), QJsonObject());
    joins_.erase(topic);
}

void RealtimeSocket::failChannel(const QString& topic) {
    const auto it = joins_.find(topic);
    if (it == joins_.end()) return;
    failChannel(topic, it->second->generation);
}

// A failure found for generation 3 must not end the channel that a newer join opened as generation
// 4, so a mismatch does nothing.
void RealtimeSocket::failChannel(const QString& topic, quint64 generation) {
    const auto it = joins_.find(topic);
    if (it == joins_.end() || it->second->generation != generation) return;
    sendToChannel(*it->second, QStringLiteral("phx_error"), QJsonObject());
    joins_.erase(it);
}

void RealtimeSocket::sendToChannel(const RealtimeJoin& j, const QString& event, const QJsonValue& payload) {
    RealtimeMessage m;
    m.topic = j.topic;
    m.event = event;
    m.joinRef = j.joinRef;
    m.payload = payload;
    send(m);
}

// The frame was encoded for one particular join, so it is dropped if the topic was left or joined
// again while it was being prepared.
void RealtimeSocket::sendChangeFrame(const QString& topic, quint64 generation, const QByteArray& frame) {
    const auto it = joins_.find(topic);
    if (it == joins_.end() || it->second->generation != generation) return;
    sendFrame(frame, false);
}

void RealtimeSocket::flush() {
    if (!closing_ && socket_->isValid()) socket_->flush();
}

// Takes topic, ref and join reference from the message it answers, so it also works where no
// channel exists, as for heartbeats and refused joins.
void RealtimeSocket::reply(const RealtimeMessage& to, const QString& status, const QJsonObject& response) {
    RealtimeMessage r;
    r.topic = to.topic;
    r.event = QStringLiteral("phx_reply");
    r.ref = to.ref;
    r.joinRef = to.joinRef;
    r.payload = QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}};
    send(r);
}

void RealtimeSocket::send(const RealtimeMessage& m) {
    sendFrame(RealtimeEnvelope::encodeText(version_, m), false);
}

void RealtimeSocket::sendFrame(const QByteArray& frame, bool binary) {
    if (closing_ || !socket_->isValid()) return;
    // bytesToWrite() counts what is queued but not yet written, which grows when the client stops
    // reading. closing_ is set before close(), so the disconnected handler stays quiet and
    // finished is emitted here, once; later frames stop at the check above.
    if (socket_->bytesToWrite() > kMaxBacklog) {
        closing_ = true;
        socket_->close(QWebSocketProtocol::CloseCodeTooMuchData, "client too slow");
        emit finished(this);
        return;
    }
    if (binary)
        socket_->sendBinaryMessage(frame);
    else
        socket_->sendTextMessage(QString::fromUtf8(frame));
}
