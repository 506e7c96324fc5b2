#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class LocalVault;

// Plain payloads of messages opened or sent on this device: one map in memory, on disk a sealed
// snapshot (messages.bin) and a sealed append log (messages.log) that is folded in at load.
class DecryptedMessageCache {
public:
    static constexpr int kMergeAfterRecords = 300;

    explicit DecryptedMessageCache(LocalVault& vault) : vault_(vault) {}

    // The id alone, or "<id>@<edit time in UTC milliseconds>".
    static QString cacheKey(const QString& id, const std::optional<QDateTime>& editedAt = std::nullopt);
    // Moves a plain messages.json into messages.bin, then shreds messages.json.
    static QCoro::Task<> migrateLegacy(LocalVault& vault, QString folder);

    QCoro::Task<> load(QString folder);
    // Forgets the map and both files; nothing on disk changes.
    void forget();
    bool isLoaded() const { return !logFile_.isEmpty(); }

    std::optional<QJsonObject> cached(const QString& key) const;
    void setPlain(const QString& key, const QJsonValue& value);
    // Appends what was set since the last save as one log record.
    QCoro::Task<> save();

    int size() const { return int(order_.size()); }
    // Bare message ids (no edit time, no other entries) whose "t" passes the test, latest set first.
    QStringList idsWhereText(const std::function<bool(const QString&)>& test, int max) const;
    bool snapshotUnreadable() const { return snapshotUnreadable_; }

private:
    QByteArray snapshotText() const;

    LocalVault& vault_;
    QHash<QString, QJsonValue> plain_;
    QStringList order_;  // insertion order of plain_
    QStringList pending_;
    QSet<QString> pendingSet_;
    QString cacheFile_;
    QString logFile_;
    // A snapshot that could not be read is kept for a later run instead of being replaced.
    bool snapshotUnreadable_ = false;
    // Bumped by forget(), so a save finishing afterwards leaves the new state alone.
    quint64 generation_ = 0;
};
