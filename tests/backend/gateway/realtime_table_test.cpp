// A change's data is written by hand once per role for every socket it goes to: it must be what the
// JSON writer makes of the same object, cut to the columns the role may read. No backend needed.

#include "backend/gateway/realtime_table.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// A table with three columns open to all three roles and `secret` open to service_role alone, so
// that the cut differs by role.
RealtimeTable messages() {
    RealtimeTable t;
    t.schema = QStringLiteral("public");
    t.name = QStringLiteral("messages");
    const QSet<QByteArray> all{"anon", "authenticated", "service_role"};
    const QSet<QByteArray> service{"service_role"};
    t.columns = {{QStringLiteral("id"), QStringLiteral("uuid"), all},
                 {QStringLiteral("chat_id"), QStringLiteral("uuid"), all},
                 {QStringLiteral("body"), QStringLiteral("text"), all},
                 {QStringLiteral("secret"), QStringLiteral("text"), service}};
    // Filled from the column list, so that the two views of a column's type cannot disagree.
    for (const auto& c : t.columns) t.types.insert(c.name, c.type);
    t.keys = {QStringLiteral("id")};
    return t;
}

// What the data was before it was written by hand.
QByteArray written(const RealtimeRowChange& c, const RealtimeTable& t, const QByteArray& role) {
    // QJsonObject sorts its keys, so the handwritten form has to follow the same order: columns,
    // commit_timestamp, errors, old_record, record, schema, table, type.
    QJsonObject data{{QStringLiteral("schema"), c.schema},
                     {QStringLiteral("table"), c.table},
                     {QStringLiteral("commit_timestamp"), c.commitTimestamp},
                     {QStringLiteral("type"), c.op},
                     {QStringLiteral("columns"), t.columnsFor(role)},
                     {QStringLiteral("errors"), QJsonValue::Null}};
    // An INSERT carries only `record`, a DELETE only `old_record`, an UPDATE both.
    if (c.op != QLatin1String("DELETE")) data.insert(QStringLiteral("record"), t.readable(c.record, role));
    if (c.op != QLatin1String("INSERT"))
        data.insert(QStringLiteral("old_record"), t.readable(c.oldKeys, role));
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}

TEST(RealtimeTableTest, ChangeDataIsWhatTheJsonWriterGivesForEachRole) {
    // `body` holds characters that need escapes and some that do not. `n` has no column in the
    // table, so both sides must treat such a value alike.
    const QJsonObject record{{"id", "a1"},
                             {"chat_id", "c1"},
                             {"body", "hola \"mundo\"\n\\ ñ \U0001F600"},
                             {"secret", "solo servicio"},
                             {"n", 0.1}};
    const QJsonObject keys{{"id", "a1"}, {"chat_id", "c1"}};
    const struct {
        const char* op;
        const char* timestamp;
    } cases[] = {
        {"INSERT", "2026-12-19T10:00:00.123Z"}, {"UPDATE", "2026-12-19T10:00:01.000Z"}, {"DELETE", ""}};
    // Everything runs once without encodeColumns() and once after it: encoding the columns ahead
    // may not change a single byte.
    for (bool encoded : {false, true}) {
        RealtimeTable t = messages();
        if (encoded) t.encodeColumns();
        for (const auto& k : cases) {
            RealtimeRowChange c;
            c.id = 7;
            c.schema = QStringLiteral("public");
            c.table = QStringLiteral("messages");
            c.op = QString::fromLatin1(k.op);
            c.record = c.op == QLatin1String("DELETE") ? QJsonObject() : record;
            c.oldKeys = c.op == QLatin1String("INSERT") ? QJsonObject() : keys;
            c.commitTimestamp = QString::fromLatin1(k.timestamp);
            // `nadie` is in no column's role set and stands for a role that may read nothing.
            for (const QByteArray role : {"anon", "authenticated", "service_role", "nadie"})
                EXPECT_EQ(t.changeJson(c, role), written(c, t, role)) << k.op << " " << role.constData();
        }
    }
}

}  // namespace
