// The signed-in user's inbox channel of ChatService.
#include "app/services/chat_service.h"
#include "app/services/live_channel.h"
#include "platform/backend/backend_client.h"

// Subscribes to the realtime channel keyed by the signed-in user's id and sorts what arrives into
// the caller's callbacks. The new record of an inserted message goes to onMessage; updated or
// deleted messages and changes to chat_members only trigger onChange, which carries no data. The
// LiveChannel is started before it is returned, and the caller owns it.
std::unique_ptr<LiveChannel> ChatService::watchInbox(std::function<void()> onChange,
                                                     std::function<void(const QJsonObject&)> onMessage,
                                                     std::function<void()> onReconnect) {
    const QString me = myId();
    // Everything is captured by value, so the factory stays valid when it runs after watchInbox
    // has returned. The user id is the one read at that call.
    auto build = [me, onChange, onMessage]() -> std::shared_ptr<RealtimeChannel> {
        auto channel = BackendClient::instance().realtime().channel(QStringLiteral("inbox:") + me);
        const QString messages = QStringLiteral("messages");
        const QString members = QStringLiteral("chat_members");
        channel->onPostgresChanges(QStringLiteral("INSERT"), messages, QString(),
                                   [onMessage](const RealtimeChange& c) { onMessage(c.newRecord); });
        channel->onPostgresChanges(QStringLiteral("UPDATE"), messages, QString(),
                                   [onChange](const RealtimeChange&) { onChange(); });
        channel->onPostgresChanges(QStringLiteral("DELETE"), messages, QString(),
                                   [onChange](const RealtimeChange&) { onChange(); });
        channel->onPostgresChanges(QStringLiteral("*"), members, QStringLiteral("user_id=eq.") + me,
                                   [onChange](const RealtimeChange&) { onChange(); });
        // The own row already reported through the filtered subscription above.
        channel->onPostgresChanges(QStringLiteral("UPDATE"), members, QString(),
                                   [onChange, me](const RealtimeChange& c) {
                                       // Another member's updated row calls onChange here; the
                                       // user's own is skipped, so one update does not report
                                       // twice.
                                       if (c.newRecord.value(QStringLiteral("user_id")).toString() != me)
                                           onChange();
                                   });
        return channel;
    };
    auto live = std::make_unique<LiveChannel>(QStringLiteral("bandeja en tiempo real"), build,
                                              [onReconnect](bool reconnected) {
                                                  // A false value is swallowed, so onReconnect hears
                                                  // only of reconnections.
                                                  if (reconnected) onReconnect();
                                              });
    live->start();
    return live;
}
