/*
 * Puts the key headers and a bearer value on a request, hands it to the HttpClient and reads the
 * answer to its end. send() picks the bearer and goes on through sendPlain(), which puts the
 * optional time limit around exchange(). An HTTP error status comes back as an ordinary
 * BackendReply for the caller to check; a TransportError becomes a BackendError.
 */
#include "platform/backend/backend_http.h"

#include "platform/async/errors.h"
#include "platform/async/time_limit.h"
#include "platform/backend/backend_error.h"

const QString BackendHttp::kNoAnswerSentence =
    QStringLiteral("El servidor no responde. Comprueba tu conexión.");
const QByteArray BackendHttp::kClientInfo = QByteArrayLiteral("velkaro-desktop/0.1");

BackendHttp::BackendHttp(QUrl base, QString apiKey, HttpClient& http)
    : base_(std::move(base)), apiKey_(std::move(apiKey)), http_(http) {
    // Service roots are resolved below the base, so a path prefix in it is kept.
    QString path = base_.path();
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    // url() appends plain bytes to the base, so it must not end in a slash: "/api//" is kept as
    // "/api" and gives "/api/rest/v1/". A query or fragment left here would swallow the appended
    // path.
    base_.setPath(path);
    base_.setQuery(QString());
    base_.setFragment(QString());
}

QUrl BackendHttp::url(const QString& servicePath, const QByteArray& encodedTail,
                      const QByteArray& encodedQuery) const {
    // Joined in encoded form, so an escape such as %2F in the tail is not turned into a slash.
    QByteArray full = base_.toEncoded() + servicePath.toUtf8() + encodedTail;
    if (!encodedQuery.isEmpty()) full += '?' + encodedQuery;
    return QUrl::fromEncoded(full, QUrl::StrictMode);
}

QCoro::Task<BackendReply> BackendHttp::send(HttpRequest request, std::optional<QString> bearer,
                                            std::optional<std::chrono::milliseconds> timeout) {
    QString token;
    // A given bearer wins even when it is empty. The wait for the bearer source is not covered by
    // the timeout, which starts in sendPlain().
    if (bearer) {
        token = *bearer;
    } else if (bearer_) {
        token = co_await bearer_();
    } else {
        token = apiKey_;
    }
    request.setHeader("apikey", apiKey_.toUtf8());
    request.setHeader("Authorization", "Bearer " + token.toUtf8());
    request.setHeader("X-Client-Info", kClientInfo);
    co_return co_await sendPlain(std::move(request), timeout);
}

namespace {

// Transport texts may quote the address; keep its query (signed-address tokens) out of errors.
QString withoutQuery(QString text, const QUrl& url) {
    if (!url.hasQuery()) return text;
    const QString bare = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    for (const QString& form :
         {url.toString(), QString::fromUtf8(url.toEncoded()), url.toString(QUrl::FullyDecoded)})
        text.replace(form, bare);
    return text;
}

}  // namespace

QCoro::Task<BackendReply> BackendHttp::exchange(HttpClient& http, HttpRequest request) {
    // Copied first, since the request is moved away before the error text needs its address.
    const QUrl url = request.url;
    try {
        HttpResponse head = co_await http.send(std::move(request));
        const QByteArray body = co_await head.body();
        co_return BackendReply{head.status(), head, body};
    } catch (const TransportError& e) {
        throw BackendError::network(withoutQuery(QString::fromUtf8(e.what()), url));
    }
}

QCoro::Task<BackendReply> BackendHttp::sendPlain(HttpRequest request,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) co_return co_await exchange(http_, std::move(request));

    // Taken before the request is moved. Running out of time carries a UserError, not a
    // BackendError with the network code.
    const AbortSignal abort = request.abort;
    auto work = exchange(http_, std::move(request));
    co_return co_await async::withinLimit(std::move(work), *timeout, abort,
                                          std::make_exception_ptr(UserError(kNoAnswerSentence)));
}
