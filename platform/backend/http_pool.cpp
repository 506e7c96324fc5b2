/*
 * Matches queued exchanges to connections, with one queue and one set of connections per origin. A
 * submitted exchange is queued and then picked up by dispatch, which runs again after an answer, a
 * failure, an idle close or a cancel, since each may have made room. Connections report back
 * through exchangeDone, exchangeFailed and idleClosed, and drop takes a connection out of its
 * origin's list. An exchange that has ended goes through settle, which gives up its hold on the
 * pool.
 */
#include "platform/backend/http_pool.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtAlgorithms>
#include <algorithm>

// Never runs inside a connection's signal: exchanges let go of the pool from a queued call.
HttpPool::~HttpPool() {
    for (auto& origin : origins_) qDeleteAll(origin.connections);
}

void HttpPool::submit(std::shared_ptr<HttpExchange> exchange) {
    const QString key = exchange->origin;
    origins_[key].waiting.push_back(std::move(exchange));
    dispatch(key);
}

void HttpPool::dispatch(const QString& key) {
    // Looked up again each turn: starting a connection may call back into the pool.
    for (;;) {
        auto found = origins_.find(key);
        if (found == origins_.end() || found->waiting.empty()) return;
        auto& connections = found->connections;
        auto idle = std::find_if(connections.begin(), connections.end(),
                                 [](HttpConnection* c) { return !c->busy() && c->usable(); });
        HttpConnection* connection = nullptr;
        if (idle != connections.end()) {
            connection = *idle;
        } else if (connections.size() < static_cast<size_t>(kPerOrigin)) {
            connection = new HttpConnection(*this, key);
            connections.push_back(connection);
        } else {
            // Busy and retiring connections count towards the limit too: with six of them in the
            // list, a seventh request stays queued until one comes free or is dropped.
            return;
        }
        auto exchange = std::move(found->waiting.front());
        found->waiting.pop_front();
        connection->start(std::move(exchange));
    }
}

void HttpPool::cancel(const std::shared_ptr<HttpExchange>& exchange) {
    if (exchange->finished.isCompleted()) return;
    auto found = origins_.find(exchange->origin);
    if (found != origins_.end()) {
        auto& waiting = found->waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), exchange), waiting.end());
        // A copy, because drop erases from the list itself while this loop walks it.
        const auto connections = found->connections;
        for (HttpConnection* c : connections)
            if (c->carries(exchange.get())) drop(c);
    }
    // The error is set before the completers fire, so whoever they wake finds it in place.
    exchange->error =
        TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    exchange->head.complete();
    exchange->finished.complete();
    const QString key = exchange->origin;
    settle(exchange);
    dispatch(key);
}

void HttpPool::cancelAll() {
    // Gathered first, because cancel changes the queues and lists walked here. Within an origin
    // the waiting exchanges come before the running ones, so the queue is emptied before
    // cancelling a running one frees a slot.
    std::vector<std::shared_ptr<HttpExchange>> open;
    for (auto& origin : origins_) {
        for (auto& x : origin.waiting) open.push_back(x);
        for (HttpConnection* c : origin.connections)
            if (auto x = c->exchange()) open.push_back(std::move(x));
    }
    for (auto& x : open) cancel(x);
}

void HttpPool::closeIdle() {
    for (auto& origin : origins_) {
        const auto connections = origin.connections;
        for (HttpConnection* c : connections) {
            if (c->busy()) {
                c->retire();
            } else {
                drop(c);
            }
        }
    }
}

void HttpPool::exchangeDone(HttpConnection* connection, std::shared_ptr<HttpExchange> exchange,
                            bool reusable) {
    const QString key = connection->origin();
    if (!reusable) drop(connection);
    settle(std::move(exchange));
    dispatch(key);
}

void HttpPool::exchangeFailed(HttpConnection* connection, std::shared_ptr<HttpExchange> exchange,
                              bool retry) {
    const QString key = connection->origin();
    drop(connection);
    if (retry) {
        exchange->retried = true;
        // A retry goes to the front, so later requests do not overtake it; the drop above has
        // already made room for a new connection.
        origins_[key].waiting.push_front(std::move(exchange));
    } else {
        settle(std::move(exchange));
    }
    dispatch(key);
}

void HttpPool::idleClosed(HttpConnection* connection) {
    const QString key = connection->origin();
    drop(connection);
    dispatch(key);
}

void HttpPool::drop(HttpConnection* connection) {
    auto found = origins_.find(connection->origin());
    if (found == origins_.end()) return;
    auto& connections = found->connections;
    const auto it = std::find(connections.begin(), connections.end(), connection);
    if (it == connections.end()) return;
    // Leaves the list before shutdown, so a second drop of the same connection finds nothing and
    // returns.
    connections.erase(it);
    connection->shutdown();
    // It may be inside one of its own socket's signals.
    connection->deleteLater();
}

void HttpPool::settle(std::shared_ptr<HttpExchange> exchange) {
    // The exchange's share of the pool goes on a clean stack: it may be the last one, and the pool
    // must not go down inside one of its connections' signals.
    if (!exchange->pool) return;
    // The lambda does nothing when run; it only carries the reference, which goes when the queued
    // call is destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [pool = std::move(exchange->pool)] {}, Qt::QueuedConnection);
}
