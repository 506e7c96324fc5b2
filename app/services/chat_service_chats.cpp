// Chat list and summaries of ChatService.
#include <QJsonDocument>
#include <QJsonObject>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/e2ee_service.h"
#include "app/services/local_vault.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kMyChats = QStringLiteral("my_chats");
const QString kChatSummary = QStringLiteral("chat_summary");

bool countsAsEncrypted(const ChatSummary& s) {
    return s.e2ee() || s.kind() == ChatKind::secret;
}

// The preview hooks are installed when the encryption service is made; the list must not be
// built before that, or an encrypted chat would preview as a locked message.
void ensurePreviewHooks() {
    E2eeService::instance();
}

}  // namespace

ChatSummary ChatService::_summaryFrom(const QJsonObject& row) {
    QJsonObject copy = row;
    const QJsonValue other = row.value(QStringLiteral("other_user_id"));
    if (other.isString()) {
        if (const Contact* c = contactCache.find(other.toString())) {
            const QString nick = c->nickname().trimmed();
            if (!nick.isEmpty()) copy.insert(QStringLiteral("title"), nick);
        }
    }
    ChatSummary summary = ChatSummary::fromMap(copy);
    knownChats.insert(summary.id(), summary);
    return summary;
}

QCoro::Task<QList<ChatSummary>> ChatService::myChats() {
    ensurePreviewHooks();
    try {
        co_await ensureSession();
    } catch (...) {
        // The list call below reports a session that is really gone.
    }
    if (!contactsLoaded) {
        try {
            co_await loadContacts();
        } catch (...) {
            // Without nicknames the backend's titles stand.
        }
    }
    const QString me = myId();
    const QJsonValue reply = co_await BackendClient::instance().rpc(kMyChats);
    // A list that arrives after its user left belongs to nobody on screen.
    if (!isSignedIn(me)) throw UserError(QStringLiteral("No has iniciado sesión."));
    const QJsonArray rows = reply.toArray();
    QList<ChatSummary> summaries;
    summaries.reserve(rows.size());
    for (const QJsonValue& row : rows) summaries.append(_summaryFrom(row.toObject()));

    saveChatsCache(rows);
    chatCache.clear();
    QStringList encrypted;
    for (const ChatSummary& s : summaries) {
        chatCache.insert(s.id(), s);
        if (countsAsEncrypted(s)) encrypted.append(s.id());
    }
    _rememberE2ee(encrypted);
    co_return summaries;
}

QCoro::Task<std::optional<ChatSummary>> ChatService::chat(QString chatId) {
    co_await ensureSession();
    const QList<ChatSummary> list = co_await myChats();
    for (const ChatSummary& s : list)
        if (s.id() == chatId) co_return s;
    co_return co_await _fetchChat(chatId);
}

std::optional<ChatSummary> ChatService::knownChat(const QString& chatId) const {
    if (const ChatSummary* s = knownChats.find(chatId)) return *s;
    return std::nullopt;
}

QCoro::Task<std::optional<ChatSummary>> ChatService::_chatById(QString chatId) {
    if (const ChatSummary* s = chatCache.find(chatId)) co_return *s;
    co_await myChats();
    if (const ChatSummary* s = chatCache.find(chatId)) co_return *s;
    co_return co_await _fetchChat(chatId);
}

QCoro::Task<std::optional<ChatSummary>> ChatService::_fetchChat(QString chatId) {
    const QString me = myId();
    const QJsonObject args{{kChatArg, chatId}};
    const QJsonValue reply = co_await BackendClient::instance().rpc(kChatSummary, args);
    const QJsonArray rows = reply.toArray();
    if (rows.isEmpty() || !isSignedIn(me)) co_return std::nullopt;
    ChatSummary summary = _summaryFrom(rows.first().toObject());
    chatCache.insert(summary.id(), summary);
    if (countsAsEncrypted(summary)) _rememberE2ee(QStringList(summary.id()));
    co_return summary;
}

QCoro::Task<QList<ChatSummary>> ChatService::cachedChats() {
    ensurePreviewHooks();
    QList<ChatSummary> out;
    try {
        const QString me = myId();
        const std::optional<QByteArray> text =
            co_await LocalVault::instance().readEncryptedUtf8(chatsCacheFile(me));
        if (!text || !isSignedIn(me)) co_return out;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(*text, &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) co_return out;
        for (const QJsonValue& row : doc.array()) {
            if (!row.isObject()) co_return QList<ChatSummary>();
            out.append(_summaryFrom(row.toObject()));
        }
    } catch (...) {
        co_return QList<ChatSummary>();
    }
    // A summary of the current list is newer than the file's.
    for (const ChatSummary& s : out)
        if (!chatCache.contains(s.id())) chatCache.insert(s.id(), s);
    co_return out;
}
