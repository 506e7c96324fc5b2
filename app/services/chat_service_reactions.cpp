// Reactions, polls, views and the typing channel of ChatService, and the shared insert of a
// message kind with a meta map that polls, locations and story replies use.
#include <QJsonArray>
#include <QJsonObject>

#include "app/models/message_view.h"
#include "app/models/poll_vote.h"
#include "app/models/reaction.h"
#include "app/models/row_list.h"
#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/e2ee_service.h"
#include "app/services/typing_channel.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/table_stream.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kTypingEvent = QStringLiteral("typing");

TableQuery table(const char* name) {
    return BackendClient::instance().from(QString::fromLatin1(name));
}

// A row is identified by message and user together, so the live list holds one entry per user and
// message, and a changed row replaces its earlier state.
TableWatch chatWatch(const char* name, const QString& chatId) {
    TableWatch watch;
    watch.table = QString::fromLatin1(name);
    watch.keyColumns = {kMessageId, kUserId};
    watch.filterColumn = kChatId;
    watch.filterValue = chatId;
    return watch;
}

template <typename Record>
Stream<QList<Record>> recordStream(const char* name, const QString& chatId) {
    return liveTable(BackendClient::instance(), chatWatch(name, chatId))
        .map([](const QList<QJsonObject>& rows) {
            // readRows takes a JSON array, so each emitted list is repacked before it is parsed.
            QJsonArray array;
            for (const QJsonObject& row : rows) array.append(row);
            return readRows<Record>(array);
        });
}

}  // namespace

QCoro::Task<> ChatService::toggleReaction(Message message, QString emoji, std::optional<QString> current) {
    // Choosing the current emoji again takes the reaction back by storing an empty emoji, not by
    // deleting the row. With no current reaction the comparison is false and the emoji is stored.
    // One upsert thus covers adding, changing and removing.
    const QJsonObject row{{kMessageId, message.id()},
                          {kUserId, myId()},
                          {kChatId, message.chatId()},
                          {QStringLiteral("emoji"), current == emoji ? QString() : emoji}};
    auto q = table("reactions").upsert(row);
    co_await q.execute();
}

Stream<QList<Reaction>> ChatService::reactionsStream(const QString& chatId) {
    // Drops the rows that toggleReaction emptied, so a withdrawn reaction does not reach the
    // listener.
    return recordStream<Reaction>("reactions", chatId).map([](const QList<Reaction>& all) {
        QList<Reaction> shown;
        for (const Reaction& r : all)
            if (!r.emoji().isEmpty()) shown.append(r);
        return shown;
    });
}

QCoro::Task<> ChatService::sendPoll(QString chatId, QString question, QStringList options, bool multiple,
                                    bool anonymous) {
    // The trimmed question travels as the message body, while the choices and both flags go into
    // the meta map.
    const QJsonObject meta{{QStringLiteral("options"), QJsonArray::fromStringList(options)},
                           {QStringLiteral("multiple"), multiple},
                           {QStringLiteral("anonymous"), anonymous}};
    const QString kind = QStringLiteral("poll");
    const QString body = question.trimmed();
    co_await _sendShared(chatId, kind, body, meta);
}

QCoro::Task<> ChatService::vote(Message poll, QList<int> options) {
    // The row carries the complete selection, not a change to it: voters must pass all the options
    // they want to keep, and an empty list stores an empty array.
    QJsonArray chosen;
    for (int i : options) chosen.append(i);
    const QJsonObject row{{kMessageId, poll.id()},
                          {kChatId, poll.chatId()},
                          {kUserId, myId()},
                          {QStringLiteral("options"), chosen},
                          {QStringLiteral("updated_at"), clock->now().toUTC().toString(Qt::ISODateWithMs)}};
    auto q = table("poll_votes").upsert(row);
    co_await q.execute();
}

Stream<QList<PollVote>> ChatService::pollVotesStream(const QString& chatId) {
    return recordStream<PollVote>("poll_votes", chatId);
}

Stream<QList<MessageView>> ChatService::viewsStream(const QString& chatId) {
    return recordStream<MessageView>("message_views", chatId);
}

// Accepts the fields either directly or wrapped in "payload": {"user_id": "u1"} gives "u1" in both
// forms. A missing or non-string id and the user's own id give nullopt, so nobody sees their own
// typing notice.
std::optional<QString> ChatService::typingUserOf(const QJsonObject& broadcast, const QString& me) {
    const QJsonValue inner = broadcast.value(QLatin1String("payload"));
    const QJsonObject fields = inner.isObject() ? inner.toObject() : broadcast;
    const QJsonValue user = fields.value(kUserId);
    if (!user.isString() || user.toString() == me) return std::nullopt;
    return user.toString();
}

std::shared_ptr<TypingChannel> ChatService::typingChannel(const QString& chatId,
                                                          std::function<void(const QString&)> onTyping) {
    // Read once when the channel opens; the handler goes on comparing with this id for as long as
    // the channel lives.
    const QString me = myId();
    auto channel = BackendClient::instance().realtime().channel(QStringLiteral("typing:") + chatId);
    // The handler is registered before subscribing, so that no broadcast can arrive while nobody
    // is listening.
    channel->onBroadcast(kTypingEvent, [me, onTyping = std::move(onTyping)](const QJsonObject& broadcast) {
        if (const auto user = typingUserOf(broadcast, me)) onTyping(*user);
    });
    channel->subscribe();
    return std::make_shared<TypingChannel>(chatId, std::move(channel));
}

// Returns true when a notice was handed over for sending, not when it arrived. False means that
// the interval is still running or nobody is signed in.
bool ChatService::sendTyping(TypingChannel& typing) {
    const QDateTime now = clock->now();
    const auto& last = typing.lastSent();
    // A clock set back counts as a new interval rather than silencing the channel.
    if (last) {
        // Example with an interval of 3000 ms and the last notice at 10000: at 12000 the
        // difference is 2000 and nothing is sent, at 13000 it is sent, and at 9000 the difference
        // of -1000 lets it through too.
        const qint64 since = last->msecsTo(now);
        if (since >= 0 && since < std::chrono::milliseconds(kTypingInterval).count()) return false;
    }
    QString me;
    try {
        me = myId();
    } catch (const UserError&) {
        return false;  // signed out while the chat was open
    }
    // Set after the sign-in check, so a refused attempt does not start an interval, and before the
    // send, so further keystrokes are held back while it is still under way.
    typing.setLastSent(now);
    const QJsonObject payload{{kUserId, me}};
    // A notice that does not arrive is lost; nobody waits for it.
    auto send = [](std::shared_ptr<RealtimeChannel> channel, QJsonObject body) -> QCoro::Task<> {
        // The lambda captures nothing because it is a local that is gone when the coroutine
        // resumes. The channel and the payload are by-value parameters, which live in the
        // coroutine's own frame, and the shared pointer keeps the channel alive until the send
        // ends.
        const QString event = QStringLiteral("typing");
        co_await channel->sendBroadcast(event, body);
    };
    launchDetached(send(typing.channel(), payload));
    return true;
}

QCoro::Task<> ChatService::closeChannel(std::shared_ptr<RealtimeChannel> channel) {
    // A null channel is accepted and does nothing, so callers need not check first.
    if (!channel) co_return;
    co_await BackendClient::instance().realtime().removeChannel(std::move(channel));
}
