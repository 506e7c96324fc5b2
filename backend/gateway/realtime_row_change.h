#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// One stored change, as the database's trigger wrote it.
struct RealtimeRowChange {
    qint64 id = 0;
    QString schema;
    QString table;
    QString op;  // INSERT, UPDATE or DELETE
    QJsonObject record;
    QJsonObject oldKeys;
    QString commitTimestamp;

    // A change announced whole by the trigger; nothing when it is not one.
    static std::optional<RealtimeRowChange> fromJson(const QByteArray& json);
};
