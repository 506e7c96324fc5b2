#pragma once

#include <QHash>
#include <QString>
#include <deque>
#include <memory>
#include <vector>

#include "platform/backend/http_connection.h"

// Kept-alive connections per origin, at most kPerOrigin at once; requests beyond that wait in
// order for one to come free.
class HttpPool : public std::enable_shared_from_this<HttpPool> {
public:
    static constexpr int kPerOrigin = 6;

    ~HttpPool();

    void submit(std::shared_ptr<HttpExchange> exchange);
    // Gives up on an exchange: a waiting one leaves the queue, a running one takes its connection
    // down with it (a half-read answer cannot be skipped).
    void cancel(const std::shared_ptr<HttpExchange>& exchange);
    // Closes the idle connections; busy ones close once their answer is in.
    void closeIdle();
    // Fails every exchange still waiting or running (its client is gone).
    void cancelAll();

    // From the connections.
    void exchangeDone(HttpConnection* connection, std::shared_ptr<HttpExchange> exchange, bool reusable);
    void exchangeFailed(HttpConnection* connection, std::shared_ptr<HttpExchange> exchange, bool retry);
    void idleClosed(HttpConnection* connection);

private:
    struct Origin {
        std::vector<HttpConnection*> connections;
        std::deque<std::shared_ptr<HttpExchange>> waiting;
    };

    void dispatch(const QString& origin);
    void drop(HttpConnection* connection);
    static void settle(std::shared_ptr<HttpExchange> exchange);

    QHash<QString, Origin> origins_;
};
