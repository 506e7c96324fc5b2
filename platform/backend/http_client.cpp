/*
 * Checks a request, writes it out as HTTP/1.1 bytes and follows it through the connection pool.
 * QtHttpClient::send() and the connection share one HttpExchange, which carries the wire bytes out
 * and collects the status, headers, body and error of the answer. send() waits for the exchange's
 * head and HttpResponse::body() for its end, so a caller can look at the status while the body is
 * still arriving.
 */
#include "platform/backend/http_client.h"

#include "platform/backend/http_connection.h"
#include "platform/backend/http_pool.h"

namespace {

// wireOf() copies this text unescaped, so these bytes must be refused beforehand. Empty text
// passes, which is why send() tests for an empty name itself.
bool validHeaderPart(QByteArrayView text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// An empty POST, PUT or PATCH still says "Content-Length: 0", which tells the server that no body
// follows; an empty GET sends no length.
bool sendsLength(const HttpRequest& request) {
    return !request.body.isEmpty() || request.method == "POST" || request.method == "PUT" ||
           request.method == "PATCH";
}

QByteArray wireOf(const HttpRequest& request) {
    QByteArray target =
        request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // The request line needs a path even when the address has none: "?a=1" becomes "/?a=1".
    if (!target.startsWith('/')) target.prepend('/');
    // User info is removed so that credentials in the address do not end up in the Host header; a
    // port given there stays.
    const QByteArray host = request.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8();

    QByteArray wire;
    wire.reserve(256 + target.size() + request.body.size());
    wire += request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : request.headers) wire += name + ": " + value + "\r\n";
    if (sendsLength(request)) wire += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    wire += "\r\n";
    wire += request.body;
    return wire;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    return exchange_ ? exchange_->header(name) : QByteArray();
}

QCoro::Task<QByteArray> HttpResponse::body() const {
    // Copies in the coroutine frame keep the exchange and the abort hook alive even if the
    // HttpResponse is destroyed during the wait.
    auto exchange = exchange_;
    auto hook = abortHook_;
    if (!exchange) co_return QByteArray();
    if (!exchange->finished.isCompleted()) co_await exchange->finished.future();
    if (exchange->error) throw *exchange->error;
    co_return exchange->body;
}

QtHttpClient::QtHttpClient() : pool_(std::make_shared<HttpPool>()) {}

// A client's requests end with it: one still waiting or running fails, so whatever awaits it
// finishes instead of holding its frame, and everything the frame holds, for good.
QtHttpClient::~QtHttpClient() {
    pool_->cancelAll();
}

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request) {
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw TransportError(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
    if (!request.url.isValid() || request.url.host().isEmpty())
        throw TransportError(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Invalid URL"));
    // A line break in a header would let its value write headers of its own.
    for (const auto& [name, value] : request.headers) {
        if (name.isEmpty() || name.contains(':') || !validHeaderPart(name) || !validHeaderPart(value))
            throw TransportError(QNetworkReply::ProtocolInvalidOperationError,
                                 QStringLiteral("Invalid header %1").arg(QString::fromLatin1(name)));
    }
    if (!validHeaderPart(request.method) || request.method.contains(' '))
        throw TransportError(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Invalid method"));

    auto exchange = std::make_shared<HttpExchange>();
    // The port is always written out, so an https address without a port and one with :443 get the
    // same origin.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(request.url.host());
    origin.setPort(request.url.port(defaultPort));
    exchange->origin = origin.toString();
    exchange->wire = wireOf(request);
    exchange->headOnly = request.method == "HEAD";
    exchange->uploadProgress = std::move(request.uploadProgress);
    exchange->bodySize = request.body.size();
    exchange->pool = pool_;

    // Weak pointers, so that an abort signal living longer than the request does not keep the pool
    // or the exchange alive.
    std::weak_ptr<HttpPool> weakPool = pool_;
    std::weak_ptr<HttpExchange> weakExchange = exchange;
    auto abortHook = std::make_shared<Subscription>(request.abort.onAbort([weakPool, weakExchange] {
        auto pool = weakPool.lock();
        auto x = weakExchange.lock();
        if (pool && x && !x->finished.isCompleted()) pool->cancel(x);
    }));
    // Asked after the hook is in place, so that no abort is lost between the two; a request
    // already aborted is not submitted.
    if (request.abort.aborted())
        throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    pool_->submit(exchange);

    if (!exchange->head.isCompleted()) co_await exchange->head.future();
    // Status 0 means the exchange failed before a usable head came. A failure after that is left
    // for body() to throw.
    if (exchange->status == 0)
        throw exchange->error.value_or(
            TransportError(QNetworkReply::UnknownNetworkError, QStringLiteral("No answer")));
    HttpResponse response;
    response.status_ = exchange->status;
    response.exchange_ = std::move(exchange);
    response.abortHook_ = std::move(abortHook);
    co_return response;
}

void QtHttpClient::close() {
    pool_->closeIdle();
}
