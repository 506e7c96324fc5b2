// Encryption routing of sends of ChatService: whether a send is sealed, sent in plain or refused.
#include <QJsonObject>
#include <algorithm>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/diag_log.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/prefs/prefs.h"

using namespace chat_names;

namespace {

// Literals stay out of expressions that hold a co_await: GCC cannot build them there.
const QString kEnsureChatE2ee = QStringLiteral("ensure_chat_e2ee");
const QString kChats = QStringLiteral("chats");
const QString kChatMembers = QStringLiteral("chat_members");
const QString kE2ee = QStringLiteral("e2ee");

}  // namespace

// Any one of the three signs is enough. The remembered ids cover a summary that does not yet show
// the change, but they count only once _known has loaded them.
bool ChatService::isEncrypted(const ChatSummary& chat) const {
    return chat.e2ee() || chat.kind() == ChatKind::secret ||
           (e2eeChatIds && e2eeChatIds->contains(chat.id()));
}

// Loads the stored ids on first use and keeps them in memory afterwards; a missing preference
// gives an empty set.
const QSet<QString>& ChatService::_known() {
    if (!e2eeChatIds) {
        const QStringList stored = Prefs::instance().getStringList(kE2eeChatsPref).value_or(QStringList());
        e2eeChatIds = QSet<QString>(stored.begin(), stored.end());
    }
    return *e2eeChatIds;
}

void ChatService::_rememberE2ee(const QStringList& chatIds) {
    _known();
    bool added = false;
    for (const QString& id : chatIds) {
        // Ids are only added here, so a chat once remembered as encrypted is not turned back to
        // plain by a later summary.
        if (id.isEmpty() || e2eeChatIds->contains(id)) continue;
        e2eeChatIds->insert(id);
        added = true;
    }
    if (!added) return;
    QStringList all(e2eeChatIds->begin(), e2eeChatIds->end());
    // A set has no fixed order; sorting makes the same ids produce the same stored list.
    std::sort(all.begin(), all.end());
    Prefs::instance().setStringList(kE2eeChatsPref, all);
}

QCoro::Task<bool> ChatService::ownsKeys() {
    auto& e2ee = E2eeService::instance();
    co_await e2ee.ensureIdentity();
    // Anything other than a definite true counts as not owning the keys.
    co_return e2ee.ownership.value() == true;
}

QCoro::Task<> ChatService::confirmedEncrypted(QString chatId) {
    _rememberE2ee(QStringList(chatId));
    // Forgets the time of the last unsuccessful check, which no longer says anything about this
    // chat.
    e2eeCheckTimes.remove(chatId);
    try {
        co_await myChats();
    } catch (...) {
        // The chat is remembered; a stale list only costs a later reload.
    }
}

QCoro::Task<bool> ChatService::ensureEncryption(ChatSummary chat) {
    // Must come first, because isEncrypted ignores the remembered ids until they are loaded.
    _known();
    if (isEncrypted(chat)) co_return true;
    switch (chat.kind()) {
        case ChatKind::direct:
        case ChatKind::group:
        case ChatKind::channel:
        case ChatKind::saved:
            break;
        default:
            co_return false;
    }
    // Without the keys on this device the answer is false before the backend is asked.
    if (!co_await ownsKeys()) co_return false;

    const qint64 now = clock->nowMs();
    // Only unsuccessful checks leave a time, so this limits how often they are repeated. With an
    // interval of 60 seconds and a failure at second 100, a call at second 130 returns false
    // without a request, and one at second 160 asks again.
    if (const QDateTime* last = e2eeCheckTimes.find(chat.id());
        last && (now - last->toMSecsSinceEpoch()) / 1000 < kE2eeCheckIntervalSecs) {
        co_return false;
    }
    bool confirmed = false;
    try {
        const QJsonObject args{{kChatArg, chat.id()}};
        const QJsonValue reply = co_await BackendClient::instance().rpc(kEnsureChatE2ee, args);
        // Only a JSON true confirms. Any other reply and a failed call both leave the chat
        // unconfirmed and start the waiting interval.
        confirmed = reply.isBool() && reply.toBool();
    } catch (...) {
        DiagLog::write(QStringLiteral("cifrado: no se pudo comprobar el chat (") +
                       errorMessage(std::current_exception()) + QStringLiteral(")"));
    }
    if (!confirmed) {
        e2eeCheckTimes.insert(chat.id(), QDateTime::fromMSecsSinceEpoch(now));
        co_return false;
    }
    co_await confirmedEncrypted(chat.id());
    co_return true;
}

// Decides how a send goes out. A returned summary means seal it for that chat, nullopt means that
// plain is allowed, and an exception means that nothing may be sent.
QCoro::Task<std::optional<ChatSummary>> ChatService::_encryptedTarget(QString chatId) {
    co_await ensureSession();
    const std::optional<ChatSummary> chat = co_await _chatById(chatId);
    if (!chat) throw UserError(kChatNotLoadedSentence);
    if (co_await ensureEncryption(*chat)) co_return chat;

    // A false from ensureEncryption may only mean a failed or postponed check, so the chat's own
    // row is read before plain is considered.
    const std::optional<QJsonObject> row =
        co_await BackendClient::instance().from(kChats).select(kE2ee).eq(kId, chatId).limit(1).maybeSingle();
    // Without the chat's own row nobody can tell that it is plain, so nothing goes out.
    if (!row) throw UserError(kChatNotLoadedSentence);
    if (row->value(kE2ee).toBool()) {
        // An encrypted chat whose keys are not on this device is refused, never downgraded to a
        // plain send.
        if (!co_await ownsKeys()) throw UserError(kKeysElsewhereSentence);
        co_await confirmedEncrypted(chatId);
        // confirmedEncrypted tries to reload the chats, so the cached summary is preferred over
        // the one read before it.
        if (const ChatSummary* fresh = chatCache.find(chatId)) co_return *fresh;
        co_return chat;
    }
    if (co_await _hasBot(chatId)) co_return std::nullopt;
    // Awaited apart from the throw: GCC frees an exception built around a co_await twice.
    const QString why = co_await _whyNotEncrypted(*chat);
    throw UserError(why);
}

QCoro::Task<bool> ChatService::_hasBot(QString chatId) {
    try {
        const QJsonArray rows = co_await BackendClient::instance()
                                    .from(kChatMembers)
                                    .select(kUserId)
                                    .eq(kChatId, chatId)
                                    .execute();
        QStringList ids;
        for (const QJsonValue& r : rows) ids.append(r.toObject().value(kUserId).toString());
        // Loads the missing profiles first, since the check below reads only the cache. A member
        // without a cached profile does not count as a bot.
        co_await ensureProfiles(ids);
        co_return std::any_of(ids.cbegin(), ids.cend(), [this](const QString& id) {
            const Profile* p = profileCache.find(id);
            return p && p->isBot();
        });
    } catch (...) {
        // Not knowing means refusing: a plain send needs a bot that is really there.
        co_return false;
    }
}

QCoro::Task<QString> ChatService::_whyNotEncrypted(ChatSummary chat) {
    bool owns = false;
    try {
        owns = co_await ownsKeys();
    } catch (...) {
    }
    // Missing keys are reported before anything about the other members, and a failed key check
    // counts as missing. Only a direct chat names the person who is not ready.
    if (!owns) co_return kKeysElsewhereSentence;
    if (chat.kind() != ChatKind::direct) co_return kSomeoneNotYetEncryptedSentence;
    const QString name = chat.otherUserId() ? nameOf(*chat.otherUserId()) : QStringLiteral("Esta persona");
    co_return name + kNotYetEncryptedTail;
}
