#pragma once

#include <QJsonObject>
#include <QString>

#include "backend/gateway/realtime_filter.h"
#include "backend/gateway/realtime_row_change.h"
#include "backend/gateway/realtime_table.h"

// One change listener of a joined channel, with the id the join reply gave it.
struct RealtimeBinding {
    qint64 id = 0;
    QString event;   // INSERT, UPDATE, DELETE or *, as the client wrote it
    QString schema;  // public or *
    QString table;   // empty or *: every published table
    RealtimeFilter filter;
    bool active = false;  // false when the listener named something that cannot be listened to

    // Whether the change is of the kind listened to, before the row's access or the filter is looked at.
    bool wants(const RealtimeRowChange& change) const;
    bool matches(const RealtimeRowChange& change, const RealtimeTable& table) const;
};
