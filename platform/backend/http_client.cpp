#include "platform/backend/http_client.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include "platform/async/completer.h"

namespace {

bool hasHttpStatus(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<QNetworkReply> reply) : reply_(std::move(reply)) {
    status_ = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray HttpResponse::header(const QByteArray& name) const {
    return reply_ ? reply_->rawHeader(name) : QByteArray();
}

QCoro::Task<QByteArray> HttpResponse::body() const {
    auto reply = reply_;
    if (!reply) co_return QByteArray();
    if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
    // Codes below 200 are connection and proxy failures; the rest are HTTP statuses whose body we keep.
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        throw TransportError(error, reply->errorString());
    co_return reply->readAll();
}

QtHttpClient::QtHttpClient() : nam_(std::make_shared<QNetworkAccessManager>()) {
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    nam_->setTransferTimeout(0);
}

QtHttpClient::~QtHttpClient() = default;

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request) {
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A reply is the manager's child: each one keeps the manager alive, as a response may be held
    // (in a settled result, a timer's capture) after this client is gone.
    std::shared_ptr<QNetworkReply> reply(nam_->sendCustomRequest(req, request.method, request.body),
                                         [nam = nam_](QNetworkReply* r) { r->deleteLater(); });
    QPointer<QNetworkReply> weakReply(reply.get());
    if (request.uploadProgress)
        QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), request.uploadProgress);
    auto abortHook = std::make_shared<Subscription>(request.abort.onAbort([weakReply] {
        if (weakReply && !weakReply->isFinished()) weakReply->abort();
    }));

    Completer<> head;
    auto settle = [head]() mutable { head.complete(); };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), settle);
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), settle);
    if (!reply->isFinished()) co_await head.future();

    if (!hasHttpStatus(reply.get())) {
        if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
        if (!hasHttpStatus(reply.get())) throw TransportError(reply->error(), reply->errorString());
    }
    HttpResponse response(std::move(reply));
    response.abortHook_ = std::move(abortHook);
    co_return response;
}

void QtHttpClient::close() {
    nam_->clearConnectionCache();
}
