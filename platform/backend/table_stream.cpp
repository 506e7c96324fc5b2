/*
 * Keeps a live list of one table's filtered rows and hands the whole list to the sink after each
 * load or change. liveTable() opens a realtime channel; once it reports Subscribed, loadRows()
 * selects the rows, and changes that arrive before the select ends wait in StreamState and are
 * replayed on its result. Later changes go through applyRowChange(), which replaces or drops a row
 * by key and sorts again. The subscription owns the shared state, while the callbacks and the load
 * hold it weakly.
 */
#include "platform/backend/table_stream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <stdexcept>

#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/realtime_client.h"

namespace {

// keys must not be empty: with no keys any two rows match, and one change would clear the list.
bool sameKey(const QJsonObject& a, const QJsonObject& b, const QStringList& keys) {
    for (const auto& k : keys)
        if (a.value(k) != b.value(k)) return false;
    return true;
}

// Orders JSON values the way the database orders the column's type for the values we stream
// (numbers, ISO time stamps and texts); nulls last.
bool lessThan(const QJsonValue& a, const QJsonValue& b) {
    if (a.isNull() || a.isUndefined()) return false;
    if (b.isNull() || b.isUndefined()) return true;
    // Numbers must not reach the text comparison below, where "10" sorts before "9".
    if (a.isDouble() && b.isDouble()) return a.toDouble() < b.toDouble();
    return a.toVariant().toString() < b.toVariant().toString();
}

class SubscribeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString filterText(const TableWatch& watch) {
    // No filter column gives an empty string; column chat_id with value 7 gives "chat_id=eq.7".
    if (watch.filterColumn.isEmpty()) return {};
    const QJsonValue& v = watch.filterValue;
    const QString value = v.isString() ? v.toString() : v.toVariant().toString();
    return watch.filterColumn + QStringLiteral("=eq.") + value;
}

}  // namespace

QList<QJsonObject> sortAndLimit(QList<QJsonObject> rows, const TableWatch& watch) {
    if (!watch.orderColumn.isEmpty()) {
        std::stable_sort(rows.begin(), rows.end(), [&](const QJsonObject& a, const QJsonObject& b) {
            const auto& x = a.value(watch.orderColumn);
            const auto& y = b.value(watch.orderColumn);
            // Swapping the arguments moves the nulls too: they come last when ascending and first
            // when descending.
            return watch.ascending ? lessThan(x, y) : lessThan(y, x);
        });
    }
    // Cut only after sorting, so that the rows dropped are those at the end of the order.
    if (watch.limit && rows.size() > *watch.limit) rows = rows.mid(0, *watch.limit);
    return rows;
}

QList<QJsonObject> applyRowChange(QList<QJsonObject> rows, const TableWatch& watch, const QString& eventType,
                                  const QJsonObject& newRow, const QJsonObject& oldRow) {
    const QJsonObject& keyRow = eventType == QLatin1String("DELETE") ? oldRow : newRow;
    // Dropping the old copy before appending the new row lets inserts and updates share one path,
    // and the same change applied twice leaves one copy. With limit 2, descending order and rows 9
    // and 7, inserting 8 gives 9, 8, 7 after the sort and 9, 8 after the cut.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const QJsonObject& r) { return sameKey(r, keyRow, watch.keyColumns); }),
               rows.end());
    if (eventType != QLatin1String("DELETE")) {
        // An update can move a row out of the filter.
        if (watch.filterColumn.isEmpty() || newRow.value(watch.filterColumn) == watch.filterValue)
            rows.append(newRow);
    }
    return sortAndLimit(std::move(rows), watch);
}

namespace {

struct StreamState {
    QList<QJsonObject> rows;
    bool loaded = false;
    QList<RealtimeChange> early;  // changes that arrive while the first select runs
    std::shared_ptr<RealtimeChannel> channel;
    // Set when the subscription ends; callbacks and a load still under way check it before they
    // emit.
    bool cancelled = false;
};

// A free coroutine: its arguments live in its own frame, whatever happens to the channel meanwhile.
QCoro::Task<> loadRows(std::weak_ptr<StreamState> weak, BackendClient* backend, TableWatch watch,
                       Sink<QList<QJsonObject>> sink) {
    auto query = backend->from(watch.table).select();
    if (!watch.filterColumn.isEmpty()) query.eq(watch.filterColumn, watch.filterValue);
    if (!watch.orderColumn.isEmpty())
        query.order(watch.orderColumn, watch.ascending ? Order::ascending : Order::descending);
    if (watch.limit) query.limit(*watch.limit);
    QJsonArray rows;
    try {
        rows = co_await query.execute();
    } catch (...) {
        // Locked only after the await, because a strong reference held across it would keep the
        // state alive after the subscription is gone.
        auto s = weak.lock();
        if (s && !s->cancelled && sink.onError) sink.onError(std::current_exception());
        co_return;
    }
    auto s = weak.lock();
    if (!s || s->cancelled) co_return;
    s->rows.clear();
    for (const auto& r : rows) s->rows.append(r.toObject());
    // The select may already contain some of these changes; replacing by key keeps their rows from
    // appearing twice.
    for (const auto& c : s->early)
        s->rows = applyRowChange(s->rows, watch, c.eventType, c.newRecord, c.oldRecord);
    s->early.clear();
    s->rows = sortAndLimit(s->rows, watch);
    s->loaded = true;
    sink.onData(s->rows);
}

}  // namespace

Stream<QList<QJsonObject>> liveTable(BackendClient& backend, TableWatch watch) {
    // backend is captured by reference and must outlive the stream and its subscriptions.
    return Stream<QList<QJsonObject>>([&backend, watch](Sink<QList<QJsonObject>> sink) {
        auto state = std::make_shared<StreamState>();
        std::weak_ptr<StreamState> weak = state;
        auto& realtime = backend.realtime();
        static int counter = 0;
        // The counter keeps channel names distinct when a table is watched twice, e.g.
        // stream:messages:1 and stream:messages:2.
        state->channel = realtime.channel(QStringLiteral("stream:%1:%2").arg(watch.table).arg(++counter));

        state->channel->onPostgresChanges(QStringLiteral("*"), watch.table, filterText(watch),
                                          [weak, watch, sink](const RealtimeChange& change) {
                                              auto s = weak.lock();
                                              if (!s || s->cancelled) return;
                                              if (!s->loaded) {
                                                  s->early.append(change);
                                                  return;
                                              }
                                              s->rows = applyRowChange(s->rows, watch, change.eventType,
                                                                       change.newRecord, change.oldRecord);
                                              sink.onData(s->rows);
                                          });
        state->channel->subscribe([weak, &backend, watch, sink](ChannelStatus status, const QString& error) {
            auto s = weak.lock();
            if (!s || s->cancelled) return;
            if (status == ChannelStatus::Subscribed) {
                // Every (re)subscription reloads, so nothing missed while away is lost.
                s->loaded = false;
                launchDetached(loadRows(weak, &backend, watch, sink));
                return;
            }
            if (sink.onError)
                sink.onError(std::make_exception_ptr(SubscribeError(
                    (channelStatusName(status) + (error.isEmpty() ? QString() : QStringLiteral(": ") + error))
                        .toStdString())));
        });

        return Subscription([state, &realtime] {
            // Set before the removal, which runs detached: callbacks that still fire meanwhile
            // then emit nothing.
            state->cancelled = true;
            launchDetached(realtime.removeChannel(state->channel));
        });
    });
}
