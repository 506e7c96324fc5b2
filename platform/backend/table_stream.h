#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/async/stream.h"

class BackendClient;

// What a live table stream watches: rows of one table matching one equality filter, kept in
// order and cut to a limit.
struct TableWatch {
    QString table;
    QStringList keyColumns;
    QString filterColumn;  // empty: the whole table as the caller may read it
    QJsonValue filterValue;
    QString orderColumn;  // empty: the backend's order
    bool ascending = false;
    std::optional<int> limit;
};

// Emits the whole current list when subscribed and after every change; a failed subscription
// surfaces as an error on the stream (wrap it in `retrying` to reopen).
Stream<QList<QJsonObject>> liveTable(BackendClient& backend, TableWatch watch);

// The list after one change, kept in the watch's order and limit (exposed for tests).
QList<QJsonObject> applyRowChange(QList<QJsonObject> rows, const TableWatch& watch, const QString& eventType,
                                  const QJsonObject& newRow, const QJsonObject& oldRow);
QList<QJsonObject> sortAndLimit(QList<QJsonObject> rows, const TableWatch& watch);
