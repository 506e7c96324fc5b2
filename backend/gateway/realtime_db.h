#pragma once

#include <libpq-fe.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <functional>

#include "backend/gateway/realtime_row_change.h"
#include "backend/gateway/realtime_table.h"
#include "backend/gateway/worker_call.h"

// The realtime service's own database work, on a few worker threads with one connection each, so the
// websocket's event loop never waits on the database. Failures come back as values, never as throws.
// Each answer is handed to its callback on the main thread while the given context lives.
class RealtimeDb {
public:
    // One yes/no question asked as a request role with its claims: `sql` is true when it gives a row
    // whose first value is not false. A null QByteArray in `params` binds SQL null.
    struct Check {
        QByteArray role;
        QByteArray claims;
        QByteArray sub;
        QByteArray sql;
        QList<QByteArray> params;
    };
    // Failed: the database could not answer (as opposed to refusing, which is No).
    enum class Verdict { Yes, No, Failed };
    struct Answer {
        Verdict verdict = Verdict::Failed;
        QList<QList<QByteArray>> rows;  // what the question gave, as text
    };

    struct Catalog {
        bool ok = false;
        QString error;
        QHash<QString, RealtimeTable> tables;
        qint64 lastChangeId = 0;
    };
    struct Changes {
        bool ok = false;
        QList<RealtimeRowChange> rows;
    };
    // Who may read which changed rows: each reader looks the rows up as its own role with its own
    // claims, so the tables' policies decide; one statement per table and role covers all the rows and
    // readers of a call.
    struct Reader {
        QByteArray role;
        QByteArray claims;
        QByteArray sub;
    };
    struct RowQuestion {
        RealtimeTable table;
        bool deleted = false;
        QList<QByteArray> key;  // the row's key values as text; a null one binds SQL null
        QByteArray record;      // the new row as JSON: for a row gone before it was looked up
        QByteArray oldKeys;     // what a deleted row belonged to, as JSON
        QList<int> readers;     // indexes into the readers asked
    };
    // One verdict per reader the question names, in that order.
    using RowVerdicts = QList<Verdict>;

    // Idle workers end after a while, and their connections with them, unless `keepWorkers`.
    RealtimeDb(QByteArray conninfo, int workers, bool keepWorkers = true);
    ~RealtimeDb();
    RealtimeDb(const RealtimeDb&) = delete;
    RealtimeDb& operator=(const RealtimeDb&) = delete;

    void loadCatalog(QObject* context, std::function<void(Catalog)> done);
    void fetch(QList<qint64> ids, QObject* context, std::function<void(Changes)> done);
    // Changes stored after `id`, in order, for catching up after the listening connection was lost.
    void fetchAfter(qint64 id, int limit, QObject* context, std::function<void(Changes)> done);
    // The answers in the order of the questions; spread over the workers, pipelined on each.
    void check(QList<Check> checks, QObject* context, std::function<void(QList<Answer>)> done);
    // The answers in the order of the questions, all on one worker, where `then` takes them; what it
    // gives goes to `done` on the main thread. Callers split large sets of readers into parts and
    // spread the parts, so each part's answers are used as soon as they are known.
    template <typename Then, typename Done>
    void readers(QList<RowQuestion> rows, QList<Reader> readers, QObject* context, Then then, Done done) {
        worker_call::run(
            pool_, context,
            [conninfo = conninfo_, rows = std::move(rows), readers = std::move(readers),
             then = std::move(then)]() { return then(askReaders(conninfo, rows, readers)); },
            std::move(done));
    }
    // The same answers on the calling thread, on a connection of its own (opened on first use).
    QList<RowVerdicts> readersHere(const QList<RowQuestion>& rows, const QList<Reader>& readers) const {
        return askReaders(conninfo_, rows, readers);
    }
    void purge(int olderThanSeconds);

    // A blocking connection in UTC, for worker threads; null (and `error`) when it fails.
    static PGconn* connect(const QByteArray& conninfo, QString* error);

private:
    static QList<RowVerdicts> askReaders(const QByteArray& conninfo, const QList<RowQuestion>& rows,
                                         const QList<Reader>& readers);

    QByteArray conninfo_;
    QThreadPool pool_;
};
