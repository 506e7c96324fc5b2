#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "backend/gateway/realtime_row_change.h"

// A published table as the fan-out needs it: its columns with their type names, its key, and which
// columns each of the three request roles may select.
struct RealtimeTable {
    struct Column {
        QString name;
        QString type;
        QSet<QByteArray> readers;  // roles with SELECT on the column
    };

    QString schema;
    QString name;
    QList<Column> columns;
    QStringList keys;
    QHash<QString, QString> types;

    // The `columns` entry of a change, and the record, cut to what `role` may read.
    QJsonArray columnsFor(const QByteArray& role) const;
    QJsonObject readable(const QJsonObject& record, const QByteArray& role) const;
    bool hasColumn(const QString& column) const { return types.contains(column); }
    // The `data` of a change's postgres_changes payload, as `role` may see it, in compact JSON.
    QByteArray changeJson(const RealtimeRowChange& change, const QByteArray& role) const;
    // Once the columns are all in: each role's `columns` entry is encoded once for every change.
    void encodeColumns();

private:
    QHash<QByteArray, QByteArray> columnsJson_;  // by role
};
