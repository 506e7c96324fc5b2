#pragma once

// The benches' libpq side keeps its statements prepared per connection, as the gateway does, so that
// both sides pay the same for planning.
#include <libpq-fe.h>

#include <QByteArray>
#include <QHash>
#include <cstdio>
#include <cstdlib>

namespace bench {

// The name `sql` is prepared under on `conn`, preparing it the first time; `names` belongs to `conn`.
inline QByteArray preparedOn(PGconn* conn, QHash<QByteArray, QByteArray>& names, const QByteArray& sql,
                             int params) {
    QByteArray& name = names[sql];
    if (name.isEmpty()) {
        name = "s" + QByteArray::number(names.size());
        PGresult* r = PQprepare(conn, name.constData(), sql.constData(), params, nullptr);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "prepare failed: %s\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        PQclear(r);
    }
    return name;
}

}  // namespace bench
