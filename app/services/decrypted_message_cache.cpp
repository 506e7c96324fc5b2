/*
 * Keeps decrypted message payloads in memory and mirrors them to disk in sealed form. load() reads
 * the snapshot, then replays the log over it, so a later record replaces an earlier value.
 * setPlain() changes memory and queues the key; save() turns the queued keys into one log record.
 * forget() raises generation_, which a suspended load() or save() compares with the number it
 * started with before it touches the members again.
 */
#include "app/services/decrypted_message_cache.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "app/services/local_vault.h"
#include "platform/async/errors.h"

namespace {

// QJsonDocument takes only an object or an array at the top, so the value is wrapped in an array
// and the two brackets are cut off: the string a becomes ["a"], then "a" with its quotes and
// escapes in place.
QByteArray jsonText(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Malformed text and valid JSON of another kind, such as an array, both give nullopt, because a
// failed parse leaves a null document.
std::optional<QJsonObject> objectOf(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace

QString DecryptedMessageCache::cacheKey(const QString& id, const std::optional<QDateTime>& editedAt) {
    if (!editedAt) return id;
    // An edit at one second past the epoch turns m7 into m7@1000, so a payload cached for the
    // earlier text is not found under the new key.
    return id + QLatin1Char('@') + QString::number(editedAt->toMSecsSinceEpoch());
}

QCoro::Task<> DecryptedMessageCache::migrateLegacy(LocalVault& vault, QString folder) {
    const QString legacy = QDir(folder).filePath(QStringLiteral("messages.json"));
    const QString snapshot = QDir(folder).filePath(QStringLiteral("messages.bin"));
    // An existing snapshot is left as it is and the old file is just shredded. If reading or
    // writing throws, shred() is not reached and the plain file stays.
    if (QFile::exists(legacy) && !QFile::exists(snapshot)) {
        QFile f(legacy);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("No se puede leer messages.json");
        const QString text = QString::fromUtf8(f.readAll());
        f.close();
        co_await vault.writeEncrypted(snapshot, text);
    }
    co_await LocalVault::shred(legacy);
}

QCoro::Task<> DecryptedMessageCache::load(QString folder) {
    const quint64 generation = generation_;
    const QString cacheFile = QDir(folder).filePath(QStringLiteral("messages.bin"));
    const QString logFile = QDir(folder).filePath(QStringLiteral("messages.log"));
    plain_.clear();
    order_.clear();
    snapshotUnreadable_ = false;
    cacheFile_ = cacheFile;
    try {
        const std::optional<QByteArray> text = co_await vault_.readEncryptedUtf8(cacheFile);
        if (generation != generation_) co_return;
        if (text) {
            const auto map = objectOf(*text);
            if (!map) throw std::runtime_error("no es un objeto JSON");
            for (auto it = map->begin(); it != map->end(); ++it) setPlain(it.key(), it.value());
        }
    } catch (...) {
        if (generation != generation_) co_return;
        snapshotUnreadable_ = true;
        plain_.clear();
        order_.clear();
        qDebug().noquote() << QStringLiteral("copia de mensajes descifrados: ") +
                                  errorMessage(std::current_exception());
    }
    // setPlain() queued the snapshot's entries as pending. They are on disk already, and without
    // this the next save() would append them all to the log.
    pending_.clear();
    pendingSet_.clear();
    logFile_ = logFile;
    try {
        const QList<QByteArray> records = co_await vault_.readAppendedUtf8(logFile);
        if (generation != generation_) co_return;
        for (const QByteArray& record : records) {
            const auto entries = objectOf(record);
            if (!entries) throw std::runtime_error("un registro no es un objeto JSON");
            for (auto it = entries->begin(); it != entries->end(); ++it) {
                // Does not go through setPlain(), so replayed entries are not queued for writing
                // again.
                if (!plain_.contains(it.key())) order_.append(it.key());
                plain_.insert(it.key(), it.value());
            }
        }
        if (records.size() >= kMergeAfterRecords) {
            if (snapshotUnreadable_) {
                // Replacing it would lose whatever it holds for good; the log keeps growing instead.
                qDebug().noquote() << QStringLiteral(
                    "registro de mensajes descifrados: la copia no se pudo leer y no se reescribe");
            } else {
                const QByteArray snapshot = snapshotText();
                // Written before the log is deleted: a failed write leaves the log for the next
                // load, and a log that outlives the new snapshot only sets the same values again.
                co_await vault_.writeEncryptedUtf8(cacheFile, snapshot);
                if (generation != generation_) co_return;
                co_await vault_.deleteFile(logFile);
            }
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("registro de mensajes descifrados: ") +
                                  errorMessage(std::current_exception());
    }
}

void DecryptedMessageCache::forget() {
    ++generation_;
    plain_.clear();
    order_.clear();
    pending_.clear();
    pendingSet_.clear();
    cacheFile_.clear();
    logFile_.clear();
    snapshotUnreadable_ = false;
}

std::optional<QJsonObject> DecryptedMessageCache::cached(const QString& key) const {
    const auto it = plain_.constFind(key);
    if (it == plain_.constEnd() || !it->isObject()) return std::nullopt;
    return it->toObject();
}

void DecryptedMessageCache::setPlain(const QString& key, const QJsonValue& value) {
    if (!plain_.contains(key)) order_.append(key);
    plain_.insert(key, value);
    // A key set several times between saves is queued once, and save() looks up its value then, so
    // just the latest one is written.
    if (!pendingSet_.contains(key)) {
        pendingSet_.insert(key);
        pending_.append(key);
    }
}

QCoro::Task<> DecryptedMessageCache::save() {
    if (logFile_.isEmpty() || pending_.isEmpty()) co_return;
    const quint64 generation = generation_;
    // Taken before the write suspends, so keys set meanwhile gather in a fresh list for the next
    // save.
    const QStringList keys = std::exchange(pending_, {});
    pendingSet_.clear();
    QJsonObject entries;
    for (const QString& key : keys) entries.insert(key, plain_.value(key));
    try {
        const QByteArray record = QJsonDocument(entries).toJson(QJsonDocument::Compact);
        co_await vault_.appendEncryptedUtf8(logFile_, record);
    } catch (...) {
        // Back to pending, so the next save writes them; a key set again meanwhile is there already.
        if (generation == generation_) {
            QStringList restored;
            for (const QString& key : keys) {
                if (!pendingSet_.contains(key)) restored.append(key);
            }
            for (const QString& key : restored) pendingSet_.insert(key);
            // If a and b failed and b was set again meanwhile, restored is [a] and pending_
            // becomes [a, b].
            pending_ = restored + pending_;
        }
        throw;
    }
}

QByteArray DecryptedMessageCache::snapshotText() const {
    QByteArray out("{");
    bool first = true;
    for (const QString& key : order_) {
        if (!first) out += ',';
        first = false;
        out += jsonText(key) + ':' + jsonText(plain_.value(key));
    }
    out += '}';
    return out;
}

QStringList DecryptedMessageCache::idsWhereText(const std::function<bool(const QString&)>& test,
                                                int max) const {
    QStringList ids;
    // A max of zero or less gives an empty list. A payload that is not an object converts to an
    // empty one, has no "t" and is skipped without calling test.
    for (auto it = order_.crbegin(); it != order_.crend() && ids.size() < max; ++it) {
        // Edited versions ("id@ms") and the letters' entries ("dml:", "dmk:") are not bare ids.
        if (it->contains(QLatin1Char('@')) || it->contains(QLatin1Char(':'))) continue;
        const QJsonValue t = plain_.value(*it).toObject().value(QStringLiteral("t"));
        if (t.isString() && test(t.toString())) ids.append(*it);
    }
    return ids;
}
