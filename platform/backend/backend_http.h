#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/backend/http_client.h"

// A response read to its end.
struct BackendReply {
    int status = 0;
    HttpResponse head;
    QByteArray body;

    bool ok() const { return status >= 200 && status < 300; }
    QByteArray header(const QByteArray& name) const { return head.header(name); }
};

// The requests every service shares: the project root, the key headers and the bearer value,
// the per-call time limit, and turning a missing answer into a BackendError.
class BackendHttp {
public:
    static const QString kNoAnswerSentence;
    static const QByteArray kClientInfo;

    using BearerSource = std::function<QCoro::Task<QString>()>;

    BackendHttp(QUrl base, QString apiKey, HttpClient& http);

    // The bearer value for requests made on the user's behalf; the API key until set.
    void setBearerSource(BearerSource source) { bearer_ = std::move(source); }

    // BASE + service path + encoded tail (already percent-encoded), e.g. ("/rest/v1/", "messages").
    QUrl url(const QString& servicePath, const QByteArray& encodedTail = {},
             const QByteArray& encodedQuery = {}) const;
    const QUrl& base() const { return base_; }
    const QString& apiKey() const { return apiKey_; }

    // Sends with apikey and Authorization: the given bearer, else the bearer source's.
    QCoro::Task<BackendReply> send(HttpRequest request, std::optional<QString> bearer = std::nullopt,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Sends exactly the request, with no credentials (signed addresses).
    QCoro::Task<BackendReply> sendPlain(HttpRequest request,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    static QCoro::Task<BackendReply> exchange(HttpClient& http, HttpRequest request);

    QUrl base_;
    QString apiKey_;
    HttpClient& http_;
    BearerSource bearer_;
};
