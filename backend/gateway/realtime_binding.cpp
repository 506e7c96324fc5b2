#include "backend/gateway/realtime_binding.h"

bool RealtimeBinding::wants(const RealtimeRowChange& change) const {
    if (!active) return false;
    if (event != QLatin1String("*") && event.compare(change.op, Qt::CaseInsensitive) != 0) return false;
    if (schema != QLatin1String("*") && schema != change.schema) return false;
    return table.isEmpty() || table == QLatin1String("*") || table == change.table;
}

bool RealtimeBinding::matches(const RealtimeRowChange& change, const RealtimeTable& t) const {
    if (!wants(change)) return false;
    if (filter.isEmpty()) return true;
    // A deleted row is known only by its key and chat; conditions on other columns cannot be tested.
    if (change.op == QLatin1String("DELETE")) return filter.matches(change.oldKeys, t.types, true);
    return filter.matches(change.record, t.types);
}
