// Attachments: signed addresses, downloads, the media cache of sealed bytes, decrypted temporary
// files for the players, and view-once photos.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>

#include "app/services/chat_service.h"
#include "app/services/chat_service_names.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"

using namespace chat_names;

namespace {

// Fixed length and no collisions, whatever the path.
QString pathDigest(const QString& path) {
    // The result is 64 hex characters, so slashes in a storage path never reach the file name.
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A caller's extension never adds a folder or a second dot to the name.
QString safeExtension(const QString& extension) {
    // ".Tar.GZ" becomes "targz", a longer result is cut to ten characters, and one with nothing
    // left becomes "bin".
    QString out = extension.toLower();
    out.remove(QRegularExpression(QStringLiteral("[^a-z0-9]")));
    return out.left(10).isEmpty() ? QStringLiteral("bin") : out.left(10);
}

QCoro::Task<QByteArray> download(QString url, QString failure) {
    try {
        co_return co_await BackendClient::instance().fetchSigned(QUrl(url));
    } catch (const BackendError& e) {
        // Network failures keep their type so callers can tell them from a refusal; other backend
        // errors become the sentence the caller passed in.
        if (e.isNetworkFailure()) throw;
        throw UserError(failure);
    }
}

// A missing file gives nullopt, while one that exists but cannot be opened throws.
// sealedAttachment relies on that difference to decide whether to remove the file first.
std::optional<QByteArray> readCacheFile(const QString& file) {
    QFile f(file);
    if (!f.exists()) return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("media cache unreadable");
    return f.readAll();
}

// Written under a temporary name and renamed, so no reader meets half a file.
bool writeWhole(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).path());
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // Returning without commit makes QSaveFile discard its temporary file, so an earlier file
    // under this name stays as it was.
    if (f.write(bytes) != bytes.size()) return false;
    return f.commit();
}

struct CacheEntry {
    QString path;
    qint64 size;
    QDateTime modified;
};

// Removes files that are too old or beyond the size budget. Only files directly in the folder are
// looked at, and a missing folder is no error.
void pruneFolder(const QString& folder, const QDateTime& now, qint64 maxBytes, int maxDays) {
    QDir dir(folder);
    if (!dir.exists()) return;
    std::vector<CacheEntry> entries;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        entries.push_back({info.absoluteFilePath(), info.size(), info.lastModified()});
    // Newest first, so the size budget is spent on recent files. With a budget of 100 and sizes
    // 60, 30 and 20 the running total goes 60, 90, 110, and only the third, oldest file is
    // removed.
    std::sort(entries.begin(), entries.end(),
              [](const CacheEntry& a, const CacheEntry& b) { return a.modified > b.modified; });
    qint64 total = 0;
    for (const CacheEntry& e : entries) {
        total += e.size;
        // Whole days, rounded down: with a limit of 30, a file aged 30 days and 23 hours stays and
        // one aged 31 days goes.
        const qint64 days = e.modified.secsTo(now) / 86400;
        if (days > maxDays || total > maxBytes) QFile::remove(e.path);
    }
}

}  // namespace

QString ChatService::mediaCacheFolder() {
    return QDir::tempPath() + QStringLiteral("/velkaro_media");
}

QString ChatService::mediaCacheFile(const QString& path) {
    return mediaCacheFolder() + QLatin1Char('/') + pathDigest(path) + QStringLiteral(".bin");
}

// Kept apart from the media cache, which holds sealed bytes, so that either folder can be dropped
// without touching the other.
QString ChatService::decryptedTempFolder() {
    return QDir::tempPath() + QStringLiteral("/velkaro_temp");
}

// The name depends only on path and extension, so decrypting the same attachment again replaces
// the same file.
QString ChatService::decryptedTempPath(const QString& path, const QString& extension) {
    return decryptedTempFolder() + QStringLiteral("/vlk_") + pathDigest(path) + QLatin1Char('.') +
           safeExtension(extension);
}

std::optional<QString> ChatService::cachedSignedUrl(const QString& path) const {
    const auto* entry = signedUrls.find(path);
    // The stored time is the end of reuse, and an entry that reaches it exactly already counts as
    // expired.
    if (!entry || clock->now() >= entry->second) return std::nullopt;
    return entry->first;
}

QCoro::Task<QString> ChatService::signedUrl(QString path) {
    if (auto cached = cachedSignedUrl(path)) co_return *cached;
    const QUrl url =
        co_await BackendClient::instance().storage(kAttachments).createSignedUrl(path, kSignedUrlSecs);
    const QString text = url.toString(QUrl::FullyEncoded);
    // Reached only after the backend has answered, so a failed request leaves no entry behind.
    // Reuse has its own time span, separate from the lifetime asked of the backend.
    signedUrls.insert(path, {text, clock->now().addSecs(kSignedUrlReuseSecs)});
    co_return text;
}

// Goes straight to the download without the media cache. Without a file key the body is returned
// as it came; with one it is decrypted first.
QCoro::Task<QByteArray> ChatService::attachmentBytes(Message message, std::optional<QString> fileKey) {
    if (!message.attachmentPath()) throw UserError(kDownloadFailedSentence);
    const QString url = co_await signedUrl(*message.attachmentPath());
    QByteArray body = co_await download(url, kDownloadFailedSentence);
    if (!fileKey) co_return body;
    co_return co_await E2eeService::instance().decryptBytes(std::move(body), *fileKey);
}

// Returns the bytes still sealed, from the cache file if it can be read and otherwise from the
// backend. File work runs on a worker so that the calling thread does not wait for the disk.
QCoro::Task<QByteArray> ChatService::sealedAttachment(QString path) {
    const QString file = mediaCacheFile(path);
    bool caching = true;
    bool unreadable = false;
    try {
        auto read = [file] { return readCacheFile(file); };
        if (auto cached = co_await async::onWorker(std::move(read))) co_return *cached;
    } catch (const std::exception&) {
        // Only a flag is set, because C++ does not allow co_await inside a catch handler; the
        // removal follows below.
        unreadable = true;
    }
    if (unreadable) {
        // Dropped and fetched again; kept out of the cache only when it cannot even be removed.
        auto drop = [file] { return QFile::remove(file); };
        caching = co_await async::onWorker(std::move(drop));
    }
    const QString url = co_await signedUrl(path);
    QByteArray bytes = co_await download(url, kDownloadFailedSentence);
    if (caching) {
        auto write = [file, bytes] { return writeWhole(file, bytes); };
        // The result of the write is not used: the bytes are already in memory and are returned
        // even if they could not be cached.
        co_await async::onWorker(std::move(write));
    }
    co_return bytes;
}

namespace {

// Sealed bytes opened with the key; a cached copy that does not open is dropped and fetched again.
QCoro::Task<QByteArray> openThroughCache(ChatService* service, QString path, QString key) {
    const QString file = ChatService::mediaCacheFile(path);
    auto exists = [file] { return QFile::exists(file); };
    // Asked before sealedAttachment runs, since that call may itself create the file and the
    // answer would then say nothing about where the bytes came from.
    const bool wasCached = co_await async::onWorker(std::move(exists));
    QByteArray sealed = co_await service->sealedAttachment(path);
    // Bytes that were not cached beforehand get one attempt, as fetching them again straight away
    // would serve no purpose.
    if (!wasCached) co_return co_await E2eeService::instance().decryptBytes(std::move(sealed), key);
    std::exception_ptr failure;
    try {
        co_return co_await E2eeService::instance().decryptBytes(std::move(sealed), key);
    } catch (...) {
        failure = std::current_exception();
    }
    auto drop = [file] { return QFile::remove(file); };
    co_await async::onWorker(std::move(drop));
    // With the cached file removed, this call goes to the backend. A second failure to decrypt
    // reaches the caller.
    QByteArray fresh = co_await service->sealedAttachment(path);
    co_return co_await E2eeService::instance().decryptBytes(std::move(fresh), key);
}

}  // namespace

QCoro::Task<QByteArray> ChatService::secretAttachmentBytes(Message message, QString fileKey) {
    if (!message.attachmentPath()) throw UserError(kDownloadFailedSentence);
    co_return co_await openThroughCache(this, *message.attachmentPath(), std::move(fileKey));
}

// Shares one decryption among callers that ask for the same path and key. The first stores a
// Completer in tempFiles and does the work; later ones wait on it, then check that the file still
// exists.
QCoro::Task<QString> ChatService::decryptedTempFile(QString path, QString fileKey, QString extension) {
    const QString entryKey = path + QLatin1Char('|') + fileKey;
    if (const auto* pending = tempFiles.find(entryKey)) {
        // A copy of the shared pointer keeps the Completer alive while waiting, even if tempFiles
        // is cleared meanwhile.
        auto shared = *pending;
        const QString done = co_await shared->future();
        auto exists = [done] { return QFile::exists(done); };
        if (co_await async::onWorker(std::move(exists))) co_return done;
        // Removed since it was made: made again.
        if (const auto* now = tempFiles.find(entryKey); now && *now == shared) tempFiles.remove(entryKey);
        // Starts over, and so either joins a newer entry made by another caller or becomes the one
        // that does the work.
        co_return co_await decryptedTempFile(path, fileKey, extension);
    }
    auto mine = std::make_shared<Completer<QString>>();
    // Registered before the first co_await of this branch, so a call arriving during the
    // decryption finds it and does not start its own.
    tempFiles.insert(entryKey, mine);
    try {
        QByteArray plain = co_await openThroughCache(this, path, fileKey);
        const QString target = decryptedTempPath(path, extension);
        auto write = [target, plain = std::move(plain)] { return writeWhole(target, plain); };
        if (!co_await async::onWorker(std::move(write))) throw UserError(kDownloadFailedSentence);
        mine->complete(target);
        co_return target;
    } catch (...) {
        // The entry is compared with our own Completer, because after a clear another call may
        // have stored a new one under this key. Removing the failed entry lets a later call try
        // again.
        if (const auto* entry = tempFiles.find(entryKey); entry && *entry == mine) tempFiles.remove(entryKey);
        // Callers already waiting receive the same error as this one.
        mine->completeError(std::current_exception());
        throw;
    }
}

QCoro::Task<> ChatService::pruneMediaCache() {
    const QDateTime now = clock->now();
    auto prune = [now] {
        // Pruning is mere housekeeping, so an exception here ends it without reaching the caller.
        try {
            pruneFolder(mediaCacheFolder(), now, kMediaCacheMaxBytes, kMediaCacheMaxDays);
        } catch (...) {
        }
    };
    co_await async::onWorker(std::move(prune));
}

// The address is signed before the view is recorded, because the backend refuses the object once
// it counts as seen. Swapping the two steps would lock the recipient out of the photo.
QCoro::Task<QString> ChatService::openViewOnce(Message message) {
    if (!message.attachmentPath()) throw UserError(kViewOnceGoneSentence);
    auto& backend = BackendClient::instance();
    QUrl url;
    try {
        url = co_await backend.storage(kAttachments)
                  .createSignedUrl(*message.attachmentPath(), kViewOnceUrlSecs);
    } catch (const BackendError& e) {
        // Seen already (the backend then refuses the object) or removed: gone for this user.
        if (e.isNetworkFailure()) throw;
        throw UserError(kViewOnceGoneSentence);
    }
    const QString me = myId();
    // The sender's own opening is not recorded as a view.
    if (message.senderId() != me) {
        const QJsonObject row{{QStringLiteral("message_id"), message.id()},
                              {QStringLiteral("chat_id"), message.chatId()},
                              {QStringLiteral("user_id"), me}};
        UpsertOptions options;
        options.onConflict = QStringLiteral("message_id,user_id");
        // A repeated view by the same user meets the existing message and user pair and is ignored
        // instead of failing.
        options.ignoreDuplicates = true;
        co_await backend.from(QStringLiteral("message_views")).upsert(row, options).execute();
    }
    co_return url.toString(QUrl::FullyEncoded);
}

// The bytes stay in memory: neither the media cache nor the temporary folder is used for a
// view-once photo.
QCoro::Task<QByteArray> ChatService::openViewOnceBytes(Message message, QString fileKey) {
    const QString url = co_await openViewOnce(message);
    QByteArray body = co_await download(url, kViewOnceGoneSentence);
    co_return co_await E2eeService::instance().decryptBytes(std::move(body), fileKey);
}

QCoro::Task<> ChatService::dropDecryptedTempFiles() {
    // Cleared first, so a call made during the removal starts a new entry and does not join one
    // whose file is about to go.
    tempFiles.clear();
    auto drop = [] { QDir(decryptedTempFolder()).removeRecursively(); };
    co_await async::onWorker(std::move(drop));
}

QCoro::Task<> ChatService::dropMediaCache() {
    // The signed addresses go too, so the next download asks the backend for a new one.
    signedUrls.clear();
    auto drop = [] { QDir(mediaCacheFolder()).removeRecursively(); };
    co_await async::onWorker(std::move(drop));
}
