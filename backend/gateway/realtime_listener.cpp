/*
 * Keeps one PostgreSQL connection that LISTENs on the channel and turns what arrives there into
 * signals. start() leads to open(), whose worker connects and hands the connection to adopt();
 * from then on readable() emits announced or notified for each usable payload. A failed try or a
 * lost connection arms retry_, which calls open() again, and listening is emitted anew once a
 * connection is back.
 */
#include "backend/gateway/realtime_listener.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QThreadPool>

#include "backend/gateway/realtime_db.h"
#include "backend/gateway/worker_call.h"

RealtimeListener::RealtimeListener(QByteArray conninfo, QObject* parent)
    : QObject(parent), conninfo_(std::move(conninfo)) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &RealtimeListener::open);
}

RealtimeListener::~RealtimeListener() {
    stopping_ = true;
    drop();
}

void RealtimeListener::start() {
    open();
}

void RealtimeListener::open() {
    if (opening_ || conn_) return;
    opening_ = true;
    // Connecting blocks, so it happens off the event loop; the connection is handed back afterwards.
    worker_call::run(
        *QThreadPool::globalInstance(), this,
        [conninfo = conninfo_]() -> PGconn* {
            QString error;
            PGconn* c = RealtimeDb::connect(conninfo, &error);
            if (!c) {
                qWarning().noquote() << "realtime: cannot listen:" << error;
                return nullptr;
            }
            PGresult* r = PQexec(c, (QByteArray("LISTEN ") + channel).constData());
            const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) {
                PQfinish(c);
                return nullptr;
            }
            return c;
        },
        [this](PGconn* c) {
            opening_ = false;
            // The connection belongs to this callback until adopt() takes it, so once stopping_ is
            // set it has to be closed here or it would leak.
            if (stopping_) {
                if (c) PQfinish(c);
                return;
            }
            adopt(c);
        });
}

void RealtimeListener::adopt(PGconn* c) {
    if (!c) {
        // 0.5, 1, 2, 4, then 5 s between tries.
        const int delay = std::min(5000, 500 << std::min(failures_, 4));
        ++failures_;
        retry_.start(delay);
        return;
    }
    failures_ = 0;
    conn_ = c;
    PQsetnonblocking(conn_, 1);
    notifier_ = new QSocketNotifier(PQsocket(conn_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &RealtimeListener::readable);
    emit listening();
}

void RealtimeListener::readable() {
    if (!conn_) return;
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
        qWarning().noquote() << "realtime: listening connection lost:"
                             << QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
        drop();
        emit lost();
        retry_.start(500);
        return;
    }
    // One wake-up can bring several notifications, so the queue is emptied; what stayed in it
    // would wait until more data arrives.
    while (PGnotify* n = PQnotifies(conn_)) {
        const QByteArray payload(n->extra);
        PQfreemem(n);
        // A payload like {"id":7,...} is a whole change, while a plain 7 is an id to be read back.
        if (payload.startsWith('{')) {
            if (const auto change = RealtimeRowChange::fromJson(payload)) emit announced(*change);
            continue;
        }
        bool ok = false;
        const qint64 id = payload.toLongLong(&ok);
        if (ok) emit notified(id);
    }
}

void RealtimeListener::drop() {
    if (notifier_) {
        // Silenced before PQfinish() closes the descriptor it watches, and deleted later because
        // readable() runs inside its signal.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
}
