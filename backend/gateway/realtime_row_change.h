#pragma once

#include <QJsonObject>
#include <QString>

// One stored change, as the database's trigger wrote it.
struct RealtimeRowChange {
    qint64 id = 0;
    QString schema;
    QString table;
    QString op;  // INSERT, UPDATE or DELETE
    QJsonObject record;
    QJsonObject oldKeys;
    QString commitTimestamp;
};
