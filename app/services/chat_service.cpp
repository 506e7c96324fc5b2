/*
 * Keeps the signed-in user's session fresh, writes the chat list and recent messages to encrypted
 * per-user files, and removes that user's traces at sign-out. Saves are turned to text at once but
 * written later by two delayed timers, each write tied to the user id taken when it was requested.
 * signOut() depends on its order: writes are held and cancelled, memory is cleared, files are
 * shredded, and the backend session ends last.
 */
#include "app/services/chat_service.h"

#include <QDir>
#include <QJsonDocument>
#include <QStandardPaths>

#include "app/services/background_connection.h"
#include "app/services/device_session.h"
#include "app/services/diag_log.h"
#include "app/services/e2ee_service.h"
#include "app/services/local_vault.h"
#include "app/services/sticker_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"

ChatService& ChatService::instance() {
    static ChatService service;
    return service;
}

ChatService::ChatService() : chatListSaveTimer(isSignedIn), diskSaveTimers(isSignedIn) {}

bool ChatService::isSignedIn(const QString& userId) {
    // An empty id is refused first, as it would otherwise equal the id of a client with nobody
    // signed in.
    return !userId.isEmpty() && BackendClient::hasInstance() &&
           BackendClient::instance().auth().userId() == userId;
}

QString ChatService::myId() const {
    const QString id = BackendClient::hasInstance() ? BackendClient::instance().auth().userId() : QString();
    if (id.isEmpty()) throw UserError(QStringLiteral("No has iniciado sesión."));
    return id;
}

QCoro::Task<> ChatService::ensureSession() {
    auto& auth = BackendClient::instance().auth();
    // Expiry is in seconds, the clock in milliseconds. At second 1000 a session ending at 1060 is
    // kept and one ending at 1059 is renewed; an expiry of zero or less is renewed too.
    if (const auto& session = auth.currentSession();
        session && session->expiresAt > 0 && session->expiresAt >= clock->nowMs() / 1000 + kSessionMarginSecs)
        co_return;
    if (sessionRefresh) {
        // Works on a copy, because the first caller empties sessionRefresh while this one may
        // still be suspended.
        const Completer<> running = *sessionRefresh;
        co_await running.future();
        co_return;
    }
    // The auth client's refresh is the program's one refresher; this flight only keeps the log
    // lines and the sentence to one per renewal.
    Completer<> done;
    sessionRefresh = done;
    try {
        co_await auth.refreshSession();
        DiagLog::write(QStringLiteral("sesión renovada antes de una petición"));
        done.complete();
    } catch (...) {
        DiagLog::write(QStringLiteral("sesión: no se pudo renovar (") +
                       errorMessage(std::current_exception()) + QStringLiteral(")"));
        // The first caller and those waiting get the same sentence; the cause goes only to the
        // log.
        done.completeError(std::make_exception_ptr(UserError(kNoSessionSentence)));
    }
    // Must come before the await, which throws after a failed renewal: a flight left in place
    // would hand its old outcome to later calls.
    sessionRefresh.reset();
    co_await done.future();
}

void ChatService::forgetPeople() {
    profileCache.clear();
    signedUrls.clear();
    contactCache.clear();
    // Falls together with the contacts, or the emptied cache would pass for a loaded one.
    contactsLoaded = false;
    identityCache.clear();
    seenPosts.clear();
}

// Leaves chatCache and hiddenIds alone; signOut() clears those itself.
void ChatService::resetCaches() {
    messageCache.clear();
    knownChats.clear();
    forgetPeople();
}

QString ChatService::cacheFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velkaro_cache"));
}

QString ChatService::chatsCacheFile(const QString& userId) {
    return QDir(cacheFolder()).filePath(QStringLiteral("chats_") + userId + QStringLiteral(".bin"));
}

QString ChatService::messagesDiskFolder(const QString& userId) {
    return QDir(cacheFolder()).filePath(QStringLiteral("msgs_") + userId);
}

QString ChatService::messagesDiskFile(const QString& userId, const QString& chatId) {
    return QDir(messagesDiskFolder(userId)).filePath(chatId + QStringLiteral(".bin"));
}

void ChatService::saveChatsCache(QJsonArray rows) {
    const QByteArray text = QJsonDocument(rows).toJson(QJsonDocument::Compact);
    // myId() throws here when nobody is signed in, so nothing is scheduled. The file path is built
    // from the id handed back to the callback, not from whoever is signed in when it runs.
    chatListSaveTimer.schedule(
        QString(), myId(), kChatListSaveDelay, [text](QString userId) -> QCoro::Task<> {
            QDir().mkpath(cacheFolder());
            co_await LocalVault::instance().writeEncryptedUtf8(chatsCacheFile(userId), text);
        });
}

void ChatService::keepOnDisk(const QString& chatId, QJsonArray rows) {
    while (rows.size() > 30) rows.removeLast();
    // Rows beyond thirty were cut from the end, so callers pass the ones to keep first. The chat
    // id is the key, so saves of different chats do not replace each other.
    const QByteArray text = QJsonDocument(rows).toJson(QJsonDocument::Compact);
    diskSaveTimers.schedule(
        chatId, myId(), kMessagesSaveDelay, [chatId, text](QString userId) -> QCoro::Task<> {
            QDir().mkpath(messagesDiskFolder(userId));
            co_await LocalVault::instance().writeEncryptedUtf8(messagesDiskFile(userId, chatId), text);
        });
}

QCoro::Task<> ChatService::cancelCacheWrites() {
    co_await chatListSaveTimer.cancelAll();
    co_await diskSaveTimers.cancelAll();
}

// The list file and the message folder have separate handlers, so a failure on the first does not
// spare the second. Files are shredded before the folder goes, since plain removal would only
// unlink them.
QCoro::Task<> ChatService::dropCacheFiles(QString userId) {
    try {
        co_await LocalVault::shred(chatsCacheFile(userId));
    } catch (...) {
    }
    try {
        const QDir folder(messagesDiskFolder(userId));
        if (folder.exists()) {
            for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
                co_await LocalVault::shred(folder.filePath(name));
            QDir(folder).removeRecursively();
        }
    } catch (...) {
    }
}

QCoro::Task<> ChatService::signOut() {
    // Read while the session still exists, because the cache paths are built from it.
    const QString me = BackendClient::instance().auth().userId();
    // No cache write of this user may start from here on, nor land after its files are shredded.
    chatListSaveTimer.setHeld(true);
    diskSaveTimers.setHeld(true);
    // A destructor lifts the hold, so saving works again even when an awaited step throws.
    struct Release {
        ChatService* s;
        ~Release() {
            s->chatListSaveTimer.setHeld(false);
            s->diskSaveTimers.setHeld(false);
        }
    } release{this};
    co_await cancelCacheWrites();
    co_await DeviceSession::instance().release();
    co_await BackgroundConnection::instance().stop();
    E2eeService::instance().clear();
    forgetPeople();
    StickerService::instance().reset();
    messageCache.clear();
    knownChats.clear();
    // The next user must not route a send through this user's summaries.
    chatCache.clear();
    // The hidden-message set belongs to this user; the next one loads its own.
    hiddenIds.reset();
    if (!me.isEmpty()) co_await dropCacheFiles(me);
    // Cleared again after forgetPeople(), as other coroutines may have added addresses during the
    // awaits in between.
    signedUrls.clear();
    co_await dropDecryptedTempFiles();
    // Reached only if no await above threw; otherwise the backend session stays open.
    co_await BackendClient::instance().auth().signOut();
}
