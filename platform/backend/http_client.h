#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QUrl>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/async/abort_signal.h"

struct HttpExchange;
class HttpPool;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Fired by whoever gives up on the request (a time limit); the reply is aborted and its
    // connection goes back to the pool.
    AbortSignal abort;
    // Bytes of the body sent so far and in all, for uploads that show their progress.
    std::function<void(qint64 sent, qint64 total)> uploadProgress;

    void setHeader(const QByteArray& name, const QByteArray& value) { headers.append({name, value}); }
};

// A response whose head has arrived; the body is read afterwards.
class HttpResponse {
public:
    HttpResponse() = default;

    int status() const { return status_; }
    QByteArray header(const QByteArray& name) const;
    // Waits for the whole body.
    QCoro::Task<QByteArray> body() const;

private:
    friend class QtHttpClient;
    std::shared_ptr<const HttpExchange> exchange_;
    std::shared_ptr<Subscription> abortHook_;  // keeps the abort wired while the body is read
    int status_ = 0;
};

// No HTTP answer at all: name lookup, refused connection, TLS, cut connection.
class TransportError : public std::runtime_error {
public:
    TransportError(QNetworkReply::NetworkError code, const QString& text)
        : std::runtime_error(text.toStdString()), code_(code) {}
    QNetworkReply::NetworkError code() const { return code_; }

private:
    QNetworkReply::NetworkError code_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Completes when the response head has arrived; fails with TransportError when there is none.
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
    virtual void close() {}
};

// The platform's default client: HTTP/1.1 over Qt's TCP and TLS sockets on the calling thread's
// event loop, with connections kept alive and reused per origin. Redirects are handed back as
// they are.
class QtHttpClient : public HttpClient {
public:
    QtHttpClient();
    ~QtHttpClient() override;
    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

private:
    std::shared_ptr<HttpPool> pool_;
};
