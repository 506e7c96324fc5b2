/*
 * Runs the erasure of the user's local data as one fixed sequence over the services that own it.
 * Writers and connections are stopped first, then the sign-out is made, files and folders are
 * deleted, and preferences and drafts are emptied. Only after that is the vault opened again and
 * the app lock reset. Steps whose errors are caught pass them to one local helper, which logs them
 * and adds them to the returned report.
 */
#include "app/services/device_wipe.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/services/app_lock.h"
#include "app/services/background_connection.h"
#include "app/services/chat_service.h"
#include "app/services/device_session.h"
#include "app/services/drafts.h"
#include "app/services/e2ee_service.h"
#include "app/services/local_vault.h"
#include "app/services/sticker_service.h"
#include "app/services/wallpaper.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"

namespace {

QString appSupport() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Deleted whole, on a worker; what could not go is named in the error.
QCoro::Task<> removeFolder(QString path) {
    // The worker hands back a text instead of throwing; an empty one means success. A folder that
    // does not exist counts as success too, so a wipe can be repeated.
    auto removing = async::onWorker([path]() -> QString {
        QDir dir(path);
        if (!dir.exists()) return {};
        if (dir.removeRecursively()) return {};
        return QStringLiteral("No se pudo borrar la carpeta ") + QDir::toNativeSeparators(path);
    });
    const QString error = co_await removing;
    // Thrown in the awaiting coroutine, where the folder loop of wipeDevice() catches it and goes
    // on with the next folder.
    if (!error.isEmpty()) throw UserError(error);
}

}  // namespace

// The folders the chat service really writes, so the wipe cannot miss them.
QString decryptedTempFolder() {
    return ChatService::decryptedTempFolder();
}

QString mediaCacheFolder() {
    return ChatService::mediaCacheFolder();
}

QCoro::Task<WipeReport> wipeDevice() {
    WipeReport report;
    // Holds report by reference, which works across the awaits because both live in the
    // coroutine's frame. A sign-out error gives a line starting "wipe: signOut: ", the same in the
    // log and in the report.
    auto failed = [&report](const QString& item, std::exception_ptr error) {
        const QString line = QStringLiteral("wipe: ") + item + QStringLiteral(": ") + errorMessage(error);
        logLine(line);
        report.failures << line;
    };

    // Nothing of this user may be written to disk from here on.
    try {
        auto cancelling = ChatService::instance().cancelCacheWrites();
        co_await cancelling;
    } catch (...) {
        failed(QStringLiteral("cacheWrites"), std::current_exception());
    }
    {
        // Has to come before signOut(), so that the request leaves while this device still has its
        // session. No try is needed, because release() catches its own errors.
        auto releasing = DeviceSession::instance().release();
        co_await releasing;
    }
    {
        auto stopping = BackgroundConnection::instance().stop();
        co_await stopping;
    }
    // Without a backend client there is no session to end. If signing out fails, for example
    // offline, the error is recorded and the local files are still deleted.
    if (BackendClient::hasInstance()) {
        try {
            auto signingOut = BackendClient::instance().auth().signOut();
            co_await signingOut;
        } catch (...) {
            failed(QStringLiteral("signOut"), std::current_exception());
        }
    }
    E2eeService::instance().clear();
    ChatService::instance().resetCaches();
    StickerService::instance().reset();

    const QDir support(appSupport());
    // The envelope first: without it no sealed file left behind can be read.
    QStringList files{support.filePath(QStringLiteral("velkaro_vault.json")),
                      support.filePath(QStringLiteral("velkaro_vault.json.tmp")),
                      support.filePath(QStringLiteral("session.dpapi")),
                      support.filePath(QStringLiteral("session.dpapi.tmp"))};
    // The secure store holds the drafts' and the session's keys.
    const QString secureStore = SecureStore::instance().path();
    files << secureStore << secureStore + QStringLiteral(".tmp");
    // Each file has its own try, so one that cannot be shredded does not keep the next ones from
    // being handled. The list order matters: the envelope stands at the front.
    for (const QString& file : files) {
        try {
            auto shredding = LocalVault::shred(file);
            co_await shredding;
        } catch (...) {
            failed(QFileInfo(file).fileName(), std::current_exception());
        }
    }
    const QStringList folders{support.filePath(QStringLiteral("velkaro_signal")),
                              support.filePath(QStringLiteral("velkaro_cache")),
                              WallpaperController::folder(), decryptedTempFolder(), mediaCacheFolder()};
    for (const QString& folder : folders) {
        try {
            auto removing = removeFolder(folder);
            co_await removing;
        } catch (...) {
            failed(QFileInfo(folder).fileName(), std::current_exception());
        }
    }

    Prefs& prefs = Prefs::instance();
    prefs.clear();
    // clear() is followed by an explicit flush, run on a worker to keep disk work off the calling
    // thread. A false result is wrapped in an exception because failed() takes only that form.
    auto flushing = async::onWorker([&prefs] { return prefs.flush(); });
    if (!co_await flushing)
        failed(QStringLiteral("preferences"),
               std::make_exception_ptr(UserError(QStringLiteral("No se pudieron borrar las preferencias"))));
    Drafts::instance().clearAll();

    LocalVault& vault = LocalVault::instance();
    // Must stay after the file loop: an envelope created earlier would be shredded along with the
    // old one. The app lock is reset last, when the preferences are empty and the vault is open
    // again.
    vault.reset();
    auto opening = vault.open();
    co_await opening;
    auto reloading = AppLock::instance().resetAfterWipe();
    co_await reloading;
    co_return report;
}
