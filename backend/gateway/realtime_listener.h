#pragma once

#include <libpq-fe.h>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "backend/gateway/realtime_row_change.h"

class QSocketNotifier;

// The one connection that LISTENs for stored changes. It is opened on a worker thread and then only
// read without blocking on the event loop; when it breaks it is opened again with back-off.
class RealtimeListener : public QObject {
    Q_OBJECT
public:
    static constexpr const char* channel = "realtime_changes";

    explicit RealtimeListener(QByteArray conninfo, QObject* parent = nullptr);
    ~RealtimeListener() override;

    void start();
    bool isListening() const { return conn_ != nullptr; }

signals:
    // A change announced by its id only: it has to be read back.
    void notified(qint64 changeId);
    // A change announced whole.
    void announced(const RealtimeRowChange& change);
    // Listening (again). Changes announced while it was away were missed.
    void listening();
    void lost();

private:
    void open();
    void adopt(PGconn* conn);
    void readable();
    void drop();

    QByteArray conninfo_;
    PGconn* conn_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QTimer retry_;
    int failures_ = 0;
    bool opening_ = false;
    bool stopping_ = false;
};
