// Chat administration, membership, requests and the user's own settings of a chat.
#include <QJsonObject>
#include <algorithm>

#include "app/services/chat_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/table_stream.h"

namespace {

TableQuery table(const char* name) {
    return BackendClient::instance().from(QString::fromLatin1(name));
}

// Parameters are taken by value so that they live in the coroutine frame; a reference to a
// caller's temporary could dangle after a suspension.
QCoro::Task<QJsonValue> call(QString name, QJsonObject args) {
    co_return co_await BackendClient::instance().rpc(std::move(name), std::move(args));
}

// For server functions that answer with a chat id. The name is copied into call, not moved,
// because the error text below still needs it.
QCoro::Task<QString> callForId(QString name, QJsonObject args) {
    const QJsonValue reply = co_await call(name, std::move(args));
    if (!reply.isString()) throw std::runtime_error(name.toStdString() + " returned no chat id");
    co_return reply.toString();
}

// Sort key for membersWithProfiles: lower ranks come first, and an unknown role goes last instead
// of failing.
int roleRank(const QString& role) {
    if (role == QLatin1String("owner")) return 0;
    if (role == QLatin1String("admin")) return 1;
    if (role == QLatin1String("member")) return 2;
    return 3;
}

// The access rules turn a change without the right into a change of no rows; the user must hear
// that nothing happened rather than see a silent success.
void requireChanged(const QJsonArray& rows) {
    if (rows.isEmpty()) throw UserError(ChatService::kNotAllowedSentence);
}

}  // namespace

// Returns the id of the new chat. Title and description are sent as given, while updateChat trims
// both.
QCoro::Task<QString> ChatService::createChat(ChatKind kind, QString title, QString description,
                                             QStringList memberIds) {
    const QJsonObject args{{QStringLiteral("p_kind"), chatKindName(kind)},
                           {QStringLiteral("p_title"), title},
                           {QStringLiteral("p_description"), description},
                           {QStringLiteral("p_members"), QJsonArray::fromStringList(memberIds)}};
    co_return co_await callForId(QStringLiteral("create_chat"), args);
}

QCoro::Task<QString> ChatService::openDirect(QString userId) {
    const QJsonObject args{{QStringLiteral("other"), userId}};
    co_return co_await callForId(QStringLiteral("get_or_create_direct_chat"), args);
}

// Blanks around a pasted code are dropped, but its letter case is kept.
QCoro::Task<QString> ChatService::joinByCode(QString code) {
    const QJsonObject args{{QStringLiteral("p_code"), code.trimmed()}};
    co_return co_await callForId(QStringLiteral("join_chat"), args);
}

// The reply is ignored, so a refusal reaches the caller only if the rpc throws. The other methods
// here that await call directly work the same way, without requireChanged.
QCoro::Task<> ChatService::deleteChat(QString chatId, bool forAll) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_for_all"), forAll}};
    co_await call(QStringLiteral("delete_chat"), args);
}

// Both columns are written each time, so a caller changing just the title must pass the current
// description too, or it is overwritten.
QCoro::Task<> ChatService::updateChat(QString chatId, QString title, QString description) {
    const QJsonObject values{{QStringLiteral("title"), title.trimmed()},
                             {QStringLiteral("description"), description.trimmed()}};
    // The select asks for the changed rows back; requireChanged needs them to tell a refused
    // update from a successful one.
    auto q = table("chats").update(values).eq(QStringLiteral("id"), chatId).select(QStringLiteral("id"));
    const QJsonArray rows = co_await q.execute();
    requireChanged(rows);
}

QCoro::Task<> ChatService::setChatTtl(QString chatId, std::optional<int> seconds) {
    // The test is for presence, not value: 0 is sent as 0, and only a missing value becomes null.
    const QJsonValue ttl = seconds ? QJsonValue(*seconds) : QJsonValue(QJsonValue::Null);
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_ttl"), ttl}};
    co_await call(QStringLiteral("set_chat_ttl"), args);
}

QCoro::Task<> ChatService::setProtected(QString chatId, bool on) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_on"), on}};
    co_await call(QStringLiteral("set_chat_protected"), args);
}

QCoro::Task<> ChatService::setChatPublic(QString chatId, QString username) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_username"), username}};
    co_await call(QStringLiteral("set_chat_public"), args);
}

QCoro::Task<> ChatService::setChatCommunity(QString chatId, std::optional<QString> communityId) {
    // No community is sent as null, not as an empty id.
    const QJsonValue community = communityId ? QJsonValue(*communityId) : QJsonValue(QJsonValue::Null);
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_community"), community}};
    co_await call(QStringLiteral("set_chat_community"), args);
}

// Marking as read comes second, so it is skipped when accepting throws. Since markRead absorbs its
// own failures, an error from here means the accept itself failed.
QCoro::Task<> ChatService::acceptRequest(QString chatId) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}};
    co_await call(QStringLiteral("accept_request"), args);
    co_await markRead(chatId);
}

QCoro::Task<> ChatService::declineRequest(QString chatId, bool block) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_block"), block}};
    co_await call(QStringLiteral("decline_request"), args);
}

QCoro::Task<> ChatService::addMembers(QString chatId, QStringList userIds) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId},
                           {QStringLiteral("p_users"), QJsonArray::fromStringList(userIds)}};
    co_await call(QStringLiteral("add_members"), args);
}

// Both filters are needed: with the chat alone, the delete would cover its other members too.
// Removing someone who is not in the chat matches no row and so gives the same UserError as a
// missing right.
QCoro::Task<> ChatService::removeMember(QString chatId, QString userId) {
    auto q = table("chat_members")
                 .remove()
                 .eq(QStringLiteral("chat_id"), chatId)
                 .eq(QStringLiteral("user_id"), userId)
                 .select(QStringLiteral("user_id"));
    const QJsonArray rows = co_await q.execute();
    requireChanged(rows);
}

QCoro::Task<> ChatService::setRole(QString chatId, QString userId, QString role) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId},
                           {QStringLiteral("p_user"), userId},
                           {QStringLiteral("p_role"), role}};
    co_await call(QStringLiteral("set_member_role"), args);
}

QCoro::Task<> ChatService::setMemberTag(QString chatId, QString userId, QString tag) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId},
                           {QStringLiteral("p_user"), userId},
                           {QStringLiteral("p_tag"), tag}};
    co_await call(QStringLiteral("set_member_tag"), args);
}

// Joins the chat's member rows with cached profiles, ordered by role and then by display name.
QCoro::Task<QList<std::pair<Member, Profile>>> ChatService::membersWithProfiles(QString chatId) {
    auto q = table("chat_members").select(QStringLiteral("*")).eq(QStringLiteral("chat_id"), chatId);
    const QJsonArray rows = co_await q.execute();
    QList<Member> members;
    QStringList ids;
    for (const QJsonValue& row : rows) {
        members.append(Member::fromMap(row.toObject()));
        ids.append(members.last().userId());
    }
    // Must finish before the loop below, which reads profileCache directly and does not fetch.
    co_await ensureProfiles(ids, true);
    QList<std::pair<Member, Profile>> out;
    // A member whose profile is still not cached is left out, so the list can be shorter than the
    // chat's membership. The profile is copied, so the result does not depend on later cache
    // changes.
    for (const Member& m : members)
        if (const Profile* p = profileCache.find(m.userId())) out.append({m, *p});
    // An owner "Z", an admin "B" and members "C" and "a" come out as Z, B, a, C. The sort is
    // stable, so members with equal role and name keep the order of the rows.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const int ra = roleRank(a.first.role());
        const int rb = roleRank(b.first.role());
        if (ra != rb) return ra < rb;
        return a.second.displayName().toLower() < b.second.displayName().toLower();
    });
    co_return out;
}

// Emits the member list as the table changes. Unlike membersWithProfiles, it neither loads
// profiles nor sorts by role.
Stream<QList<Member>> ChatService::membersStream(const QString& chatId) {
    TableWatch watch;
    watch.table = QStringLiteral("chat_members");
    // A user can be in many chats and a chat has many users, so only the two columns together
    // identify a row.
    watch.keyColumns = {QStringLiteral("chat_id"), QStringLiteral("user_id")};
    watch.filterColumn = QStringLiteral("chat_id");
    watch.filterValue = chatId;
    return liveTable(BackendClient::instance(), std::move(watch)).map([](const QList<QJsonObject>& rows) {
        QList<Member> out;
        out.reserve(rows.size());
        for (const QJsonObject& row : rows) out.append(Member::fromMap(row));
        return out;
    });
}

namespace {

// Writes the user's own settings in one chat, which live on their chat_members row. Only the
// columns in values change, so pinning leaves archiving and muting alone. The filter on me keeps
// the update off other members' rows, and a user without a row in the chat gets the UserError from
// requireChanged.
QCoro::Task<> updateMine(QString chatId, QString me, QJsonObject values) {
    auto q = table("chat_members")
                 .update(values)
                 .eq(QStringLiteral("chat_id"), chatId)
                 .eq(QStringLiteral("user_id"), me)
                 .select(QStringLiteral("user_id"));
    const QJsonArray rows = co_await q.execute();
    requireChanged(rows);
}

}  // namespace

QCoro::Task<> ChatService::setPinned(QString chatId, bool pinned) {
    const QJsonObject values{{QStringLiteral("pinned"), pinned}};
    co_await updateMine(chatId, myId(), values);
}

QCoro::Task<> ChatService::setArchived(QString chatId, bool archived) {
    const QJsonObject values{{QStringLiteral("archived"), archived}};
    co_await updateMine(chatId, myId(), values);
}

// A cleared end is JSON null: an empty text is no time and the column refuses it.
QCoro::Task<> ChatService::muteFor(QString chatId, std::optional<std::chrono::seconds> duration) {
    // A mute has two forms, with an end or without one, and both columns are written each time so
    // that nothing of the earlier form remains.
    QJsonObject values;
    if (duration) {
        // The end is sent in UTC, so the text carries its zone: 3600 seconds from 09:00 UTC is
        // written as 10:00:00.000Z on that date.
        const QDateTime until = clock->now().addSecs(duration->count()).toUTC();
        // The flag stays false for a timed mute because isMutedAt checks it first; if true, the
        // mute would outlast its end.
        values = {{QStringLiteral("muted"), false},
                  {QStringLiteral("muted_until"), until.toString(Qt::ISODateWithMs)}};
    } else {
        values = {{QStringLiteral("muted"), true}, {QStringLiteral("muted_until"), QJsonValue::Null}};
    }
    co_await updateMine(chatId, myId(), values);
}

// Undoes either form of muteFor: with the flag false and no end, isMutedAt returns false.
QCoro::Task<> ChatService::setMuted(QString chatId) {
    const QJsonObject values{{QStringLiteral("muted"), false},
                             {QStringLiteral("muted_until"), QJsonValue::Null}};
    co_await updateMine(chatId, myId(), values);
}

// The flag wins over any end time. Without it, the end must be valid and strictly later than now:
// with an end of 10:00 the chat is muted at 09:59 and no longer at 10:00.
bool ChatService::isMutedAt(bool muted, const std::optional<QDateTime>& mutedUntil, const QDateTime& now) {
    return muted || (mutedUntil && mutedUntil->isValid() && *mutedUntil > now);
}

// Failures stop here, so callers such as acceptRequest can await this without handling errors.
QCoro::Task<> ChatService::markRead(QString chatId) {
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}};
    try {
        co_await call(QStringLiteral("mark_read"), args);
    } catch (...) {
        // A read mark is best effort; the next open sets it again.
    }
}

// Reports each post id at most once for as long as seenPosts holds it, including ids repeated
// within one list.
QCoro::Task<> ChatService::markPostsSeen(QString chatId, QStringList ids) {
    QJsonArray fresh;
    for (const QString& id : ids) {
        if (seenPosts.contains(id)) continue;
        // Recorded before the request is sent, so a second call made while the first is still
        // waiting skips these ids.
        seenPosts.insert(id);
        fresh.append(id);
    }
    // When every id was reported before, no request is made.
    if (fresh.isEmpty()) co_return;
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}, {QStringLiteral("p_ids"), fresh}};
    try {
        co_await call(QStringLiteral("mark_posts_seen"), args);
    } catch (...) {
        // Views are counts, not promises: a lost report is not retried, so none counts twice.
    }
}
