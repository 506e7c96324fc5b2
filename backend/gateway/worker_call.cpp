#include "backend/gateway/worker_call.h"

#include <QMutex>
#include <QThread>
#include <vector>

namespace {
// Never freed, so the anchors stay reachable to the end of the process.
QMutex* anchorsMutex = new QMutex;
std::vector<QObject*>* anchors = new std::vector<QObject*>;
}  // namespace

QObject* worker_call::anchorHere() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) return app;
    thread_local QObject* anchor = nullptr;
    if (!anchor) {
        anchor = new QObject;
        const QMutexLocker lock(anchorsMutex);
        anchors->push_back(anchor);
    }
    return anchor;
}
