// Communities, public chats and the user's chat folders of ChatService.
#include <QJsonArray>
#include <QJsonObject>

#include "app/models/row_error.h"
#include "app/models/row_list.h"
#include "app/services/chat_service.h"
#include "platform/backend/backend_client.h"

namespace {

// The reply's shape is checked before it is used: toArray() turns null, an object or a text into
// an empty array, so without the check a broken answer would pass for a list with no rows. The
// procedure's name goes into the RowError, so a failure tells which call it came from.
QCoro::Task<QJsonArray> rpcList(QString name, QJsonObject args) {
    const QJsonValue reply = co_await BackendClient::instance().rpc(name, args);
    if (!reply.isArray()) throw RowError(RowError::Kind::Type, name, QStringLiteral("no es una lista"));
    co_return reply.toArray();
}

// Text counterpart of rpcList. toString() on a non-text reply would give an empty string, which
// the create and join calls would hand to their callers as if it were a result.
QCoro::Task<QString> rpcText(QString name, QJsonObject args) {
    const QJsonValue reply = co_await BackendClient::instance().rpc(name, args);
    if (!reply.isString()) throw RowError(RowError::Kind::Type, name, QStringLiteral("no es un texto"));
    co_return reply.toString();
}

}  // namespace

QCoro::Task<QList<Community>> ChatService::myCommunities() {
    // The name and the arguments get statements of their own, so no literal stands in the
    // expression with the co_await, which GCC cannot build there.
    const QString name = QStringLiteral("my_communities");
    const QJsonObject none;
    const QJsonArray rows = co_await rpcList(name, none);
    co_return readRows<Community>(rows);
}

QCoro::Task<QString> ChatService::createCommunity(QString name) {
    const QString proc = QStringLiteral("create_community");
    // The name is trimmed here, so "  Vecinos " goes out as "Vecinos" and a name of blanks as an
    // empty text. The description is sent as an empty text, not as null.
    const QJsonObject args{{QStringLiteral("p_name"), name.trimmed()},
                           {QStringLiteral("p_description"), QString()}};
    co_return co_await rpcText(proc, args);
}

QCoro::Task<QList<CommunityChat>> ChatService::communityChats(QString communityId) {
    const QString name = QStringLiteral("community_chats");
    const QJsonObject args{{QStringLiteral("p_community"), communityId}};
    const QJsonArray rows = co_await rpcList(name, args);
    co_return readRows<CommunityChat>(rows);
}

QCoro::Task<QString> ChatService::joinCommunityChat(QString chatId) {
    const QString name = QStringLiteral("join_community_chat");
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}};
    // The caller gets the procedure's text unchanged; any other kind of reply ends in a RowError
    // from rpcText.
    co_return co_await rpcText(name, args);
}

// The query goes out as typed: the backend decides how blanks and a leading "@" match.
QCoro::Task<QList<PublicChat>> ChatService::searchPublicChats(QString query) {
    const QString name = QStringLiteral("search_public_chats");
    const QJsonObject args{{QStringLiteral("p_query"), query}};
    const QJsonArray rows = co_await rpcList(name, args);
    co_return readRows<PublicChat>(rows);
}

QCoro::Task<QString> ChatService::joinPublicChat(QString chatId) {
    const QString name = QStringLiteral("join_public_chat");
    const QJsonObject args{{QStringLiteral("p_chat"), chatId}};
    co_return co_await rpcText(name, args);
}

// Folders are read straight from their table, not through a procedure, so the user filter and the
// order are set here. Positions 2, 5, null and 2 come back as 5, the two 2s with the later
// created_at first, then null.
QCoro::Task<QList<ChatFolder>> ChatService::folders() {
    auto q = BackendClient::instance()
                 .from(QStringLiteral("chat_folders"))
                 .select()
                 .eq(QStringLiteral("user_id"), myId())
                 .order(QStringLiteral("position"), Order::descending, Nulls::last)
                 .order(QStringLiteral("created_at"), Order::descending, Nulls::last);
    const QJsonArray rows = co_await q.execute();
    co_return readRows<ChatFolder>(rows);
}

QCoro::Task<> ChatService::saveFolder(std::optional<QString> folderId, QString name, QStringList chatIds,
                                      int position) {
    // The row holds the whole folder, so an update replaces the stored chat list with chatIds and
    // does not merge the two. A caller that adds one chat has to pass the others as well.
    const QJsonObject row{{QStringLiteral("user_id"), myId()},
                          {QStringLiteral("name"), name.trimmed()},
                          {QStringLiteral("chat_ids"), QJsonArray::fromStringList(chatIds)},
                          {QStringLiteral("position"), position}};
    auto q = BackendClient::instance().from(QStringLiteral("chat_folders"));
    // No folderId means a new folder. Both branches shape the same query object, which is why a
    // single execute() below serves the insert and the update.
    if (folderId)
        q.update(row).eq(QStringLiteral("id"), *folderId);
    else
        q.insert(row);
    co_await q.execute();
    // Raised only after the backend took the write: if execute() throws, the counter stays as it
    // was and nobody watching it is told of a change. deleteFolder keeps the same order.
    foldersRevision.set(foldersRevision.value() + 1);
}

// An id that matches no row is no error at this level: the revision still goes up, which costs
// watchers of the counter no more than a needless reload.
QCoro::Task<> ChatService::deleteFolder(QString folderId) {
    auto q = BackendClient::instance()
                 .from(QStringLiteral("chat_folders"))
                 .remove()
                 .eq(QStringLiteral("id"), folderId);
    co_await q.execute();
    foldersRevision.set(foldersRevision.value() + 1);
}
