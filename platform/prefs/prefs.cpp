/*
 * Keeps settings in memory as a JSON object and saves them to one file in the background. Getters
 * read the entries directly; setters change them and hand a snapshot to the writer thread, so they
 * do not wait for the disk. The mutex guards only that handover and its flags, not the entries, so
 * callers must not use the object from several threads at once. A damaged file is moved aside when
 * loading, and saving is refused if that fails.
 */
#include "platform/prefs/prefs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <cmath>
#include <cstdio>

#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/prefs/atomic_file.h"

namespace {

// Each entry is stored as {"<type>": value} so that an int and a double stay apart.
constexpr char kBool[] = "b";
constexpr char kInt[] = "i";
constexpr char kDouble[] = "d";
constexpr char kString[] = "s";
constexpr char kList[] = "l";

bool replaceFile(const QString& path, QByteArrayView bytes, QString* error) {
    return writeFileAtomically(path, bytes, error);
}

// A free name beside the file for its damaged copy.
QString asideName(const QString& path) {
    const QString base = path + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    // A second damaged copy within the same second gets the ending -2, the next one -3.
    for (int n = 2; QFileInfo::exists(name); ++n) name = base + QStringLiteral("-%1").arg(n);
    return name;
}

}  // namespace

// The first call constructs the object and so reads the file; later calls return the same one.
Prefs& Prefs::instance() {
    static Prefs prefs(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                           .filePath(QStringLiteral("preferences.json")));
    return prefs;
}

QCoro::Task<> Prefs::open() {
    // Loading happens inside the first instance() call, which is why that call is handed to the
    // worker. If the object already exists, this only fetches it and reports any damage found back
    // then.
    auto load = [] { return &instance(); };
    auto loading = async::onWorker(std::move(load));
    Prefs* prefs = co_await loading;
    prefs->throwIfDamaged();
}

// An empty write function means the atomic file write. The file is loaded before the thread
// starts, so the writer never runs beside the first load.
Prefs::Prefs(QString path, FileWrite write) : path_(std::move(path)), write_(std::move(write)) {
    if (!write_) write_ = replaceFile;
    reload();
    writer_ = std::thread([this] { writerLoop(); });
}

Prefs::~Prefs() {
    flush();
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the writer cannot check its condition, miss this change and
        // then sleep through the wake-up. The flush before it has already waited for earlier
        // changes.
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void Prefs::reload() {
    // Changes still waiting must reach the file before it is read again, or older values would
    // come back. In the constructor there is no writer yet and nothing to wait for.
    if (writer_.joinable()) flush();
    entries_ = {};
    loadError_.reset();
    writable_ = true;
    QFile file(path_);
    if (!file.exists()) return;
    QJsonParseError parse{};
    QJsonDocument doc;
    const bool read = file.open(QIODevice::ReadOnly);
    if (read) doc = QJsonDocument::fromJson(file.readAll(), &parse);
    file.close();
    // A file that cannot be opened, does not parse or holds something other than an object counts
    // as damaged. So does an empty file, which is not valid JSON.
    if (read && parse.error == QJsonParseError::NoError && doc.isObject()) {
        entries_ = doc.object();
        return;
    }
    // Never read as empty and then written over: the damaged file keeps every setting it still holds.
    const QString aside = asideName(path_);
    // Once the file is out of the way, the settings start empty and saving works as usual; only
    // the message remains to be reported.
    if (QFile::rename(path_, aside)) {
        loadError_ = QStringLiteral("Las preferencias estaban dañadas; se guardaron aparte en ") +
                     QFileInfo(aside).fileName();
    } else {
        // The damaged file still sits at the path, so save() refuses and later changes live in
        // memory only.
        writable_ = false;
        loadError_ = QStringLiteral("Las preferencias están dañadas y no se pudieron apartar: ") +
                     QFileInfo(path_).fileName();
    }
    std::fprintf(stderr, "preferencias: %s\n", qPrintable(*loadError_));
}

// The message is kept after throwing, so each call throws again until a reload clears it.
void Prefs::throwIfDamaged() const {
    if (loadError_) throw UserError(*loadError_);
}

// Looks up the value under its type tag. After setInt stores {"i": 5}, getDouble looks for "d",
// finds nothing and reports the setting as absent.
QJsonValue Prefs::typed(const QString& key, const char* type) const {
    const auto entry = entries_.value(key);
    if (!entry.isObject()) return QJsonValue::Undefined;
    return entry.toObject().value(QLatin1String(type));
}

std::optional<bool> Prefs::getBool(const QString& key) const {
    const auto v = typed(key, kBool);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

std::optional<qint64> Prefs::getInt(const QString& key) const {
    const auto v = typed(key, kInt);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // JSON numbers arrive as doubles: 3.0 is accepted as 3, while 2.5 is treated as absent.
    if (std::floor(d) != d) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<double> Prefs::getDouble(const QString& key) const {
    const auto v = typed(key, kDouble);
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
}

std::optional<QString> Prefs::getString(const QString& key) const {
    const auto v = typed(key, kString);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QStringList> Prefs::getStringList(const QString& key) const {
    const auto v = typed(key, kList);
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const auto& item : v.toArray()) {
        // One item of another type rejects the whole list instead of shortening it.
        if (!item.isString()) return std::nullopt;
        out << item.toString();
    }
    return out;
}

// Replaces the whole entry, so a key holds one type at a time: setting a string drops an earlier
// number.
bool Prefs::put(const QString& key, const char* type, const QJsonValue& value) {
    entries_.insert(key, QJsonObject{{QLatin1String(type), value}});
    return save();
}

bool Prefs::setBool(const QString& key, bool value) {
    return put(key, kBool, value);
}
bool Prefs::setInt(const QString& key, qint64 value) {
    // Stored as a double, which holds whole numbers exactly up to 2^53 = 9007199254740992 in
    // magnitude.
    return put(key, kInt, static_cast<double>(value));
}
bool Prefs::setDouble(const QString& key, double value) {
    return put(key, kDouble, value);
}
bool Prefs::setString(const QString& key, const QString& value) {
    return put(key, kString, value);
}
bool Prefs::setStringList(const QString& key, const QStringList& value) {
    return put(key, kList, QJsonArray::fromStringList(value));
}

bool Prefs::contains(const QString& key) const {
    return entries_.contains(key);
}

bool Prefs::remove(const QString& key) {
    // Removing a missing key succeeds without causing a write.
    if (!entries_.contains(key)) return true;
    entries_.remove(key);
    return save();
}

// An empty prefix matches every key.
QStringList Prefs::keys(const QString& prefix) const {
    QStringList out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it.key().startsWith(prefix)) out << it.key();
    return out;
}

bool Prefs::clear() {
    entries_ = {};
    return save();
}

// Hands the writer the newest state: a copy that shares the entries until the next change, so
// serialising and writing happen on the writer thread.
bool Prefs::save() {
    if (!writable_) return false;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        // Replaces a snapshot the writer has not taken yet, so several quick changes may end in a
        // single write of the last state.
        pending_ = entries_;
        // Reports the last write that finished, not the one requested here. To learn how this one
        // went, call flush() afterwards.
        failed = lastWriteFailed_;
    }
    wake_.notify_one();
    return !failed;
}

// Waits until no snapshot is queued and none is being written, then gives the result of the last
// write. Calling it from the write function would block forever, because the writer would be
// waiting for itself.
bool Prefs::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_ && !writing_; });
    return !lastWriteFailed_;
}

void Prefs::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A queued snapshot is written even when stopping; the thread ends only once none is left.
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_) return;  // stopping with nothing left
        const QJsonObject entries = std::move(*pending_);
        pending_.reset();
        // Set under the same lock that empties the queue, so flush() cannot see both as idle while
        // a write is about to start.
        writing_ = true;
        // The lock is released during the write, so setters can queue a newer snapshot without
        // waiting for the disk.
        lock.unlock();
        QString error;
        const bool ok = write_(path_, QJsonDocument(entries).toJson(QJsonDocument::Compact), &error);
        if (!ok) std::fprintf(stderr, "preferencias: no se pudo guardar: %s\n", qPrintable(error));
        lock.lock();
        writing_ = false;
        lastWriteFailed_ = !ok;
        // If a newer snapshot arrived meanwhile, the loop writes that first and those waiting in
        // flush() are left asleep.
        if (!pending_) idle_.notify_all();
    }
}
