#pragma once

#include <QByteArrayView>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The plain key/value preference store: typed values, case-sensitive keys, one JSON file. A value
// read as the wrong type reads as absent. Changes are seen at once by readers and written by a
// background writer that folds a burst of them into one atomic replace of the file, so a setter
// never waits for the disk.
//
// A file that cannot be read or parsed is moved aside to "<name>.damaged-<time>" (or, when even
// that fails, left where it is and never written over) and the store starts empty; the failure
// is kept for the start-up step to report.
class Prefs {
public:
    // Replaces the file with the given bytes (tests inject one to watch the writer).
    using FileWrite = std::function<bool(const QString& path, QByteArrayView bytes, QString* error)>;

    // The process-wide store in the application-support folder.
    static Prefs& instance();
    // Loads the process-wide store off the UI thread; fails when its file was damaged.
    static QCoro::Task<> open();

    explicit Prefs(QString path, FileWrite write = {});
    // Waits for the last change to reach the disk.
    ~Prefs();
    Prefs(const Prefs&) = delete;
    Prefs& operator=(const Prefs&) = delete;

    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    // False when the change will not be kept: the last write failed (the text went to stderr) or
    // the damaged file could not be moved aside. The value is seen by readers either way.
    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, qint64 value);
    bool setDouble(const QString& key, double value);
    bool setString(const QString& key, const QString& value);
    bool setStringList(const QString& key, const QStringList& value);

    bool contains(const QString& key) const;
    bool remove(const QString& key);
    QStringList keys(const QString& prefix = QString()) const;
    bool clear();

    // Re-reads the file (tests, and after another writer); waits for pending writes first.
    void reload();
    // Blocks until every change so far is on the disk; false when the last write failed.
    bool flush();
    // Why the file could not be loaded, once it could not.
    const std::optional<QString>& loadError() const { return loadError_; }
    // Throws the load failure as a UserError.
    void throwIfDamaged() const;
    const QString& path() const { return path_; }

private:
    bool put(const QString& key, const char* type, const QJsonValue& value);
    QJsonValue typed(const QString& key, const char* type) const;
    bool save();
    void writerLoop();

    QString path_;
    FileWrite write_;
    QJsonObject entries_;
    std::optional<QString> loadError_;
    bool writable_ = true;

    // Shared with the writer thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<QJsonObject> pending_;  // the newest state not yet taken by the writer
    bool writing_ = false;
    bool lastWriteFailed_ = false;
    bool stopping_ = false;
    std::thread writer_;
};
