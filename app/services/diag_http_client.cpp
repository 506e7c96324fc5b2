/*
 * Wraps another HTTP client and writes a line to the diagnostics log when a request starts and
 * another when it ends. Ordinary requests race against limit_; exempt paths wait as long as the
 * inner client does. An expired limit reaches the caller as a readable UserError, while other
 * errors pass through unchanged.
 */
#include "app/services/diag_http_client.h"

#include <QElapsedTimer>

#include "app/services/diag_log.h"
#include "platform/async/errors.h"
#include "platform/async/time_limit.h"

const QString DiagHttpClient::kNoAnswerSentence =
    QStringLiteral("El servidor no responde. Comprueba tu conexión.");

DiagHttpClient::DiagHttpClient(std::unique_ptr<HttpClient> inner, DiagLog& log,
                               std::chrono::milliseconds limit)
    : inner_(std::move(inner)), log_(log), limit_(limit) {}

bool DiagHttpClient::isExempt(const QString& path) {
    return path.contains(QLatin1String("/storage/v1/object")) ||
           path.contains(QLatin1String("/functions/v1/"));
}

namespace {

// A type of its own, so the catch below tells an expired limit from any error the inner client
// throws.
struct TimedOut {};

}  // namespace

QCoro::Task<HttpResponse> DiagHttpClient::send(HttpRequest request) {
    const int n = ++counter_;
    // Path, tag and abort signal are copied out before the request is moved into forward().
    const QString path = request.url.path();
    const QString tag = QStringLiteral("#%1 %2 %3").arg(n).arg(QString::fromLatin1(request.method), path);
    QElapsedTimer watch;
    watch.start();
    log_.log(tag + QStringLiteral(" →"));

    // The inner request holds its own share of the client, so it may outlive this one.
    auto forward = [](std::shared_ptr<HttpClient> client, HttpRequest req) -> QCoro::Task<HttpResponse> {
        co_return co_await client->send(std::move(req));
    };
    const AbortSignal abort = request.abort;
    auto work = forward(inner_, std::move(request));
    try {
        HttpResponse response;
        if (isExempt(path)) {
            response = co_await std::move(work);
        } else {
            auto limited =
                async::withinLimit(std::move(work), limit_, abort, std::make_exception_ptr(TimedOut{}));
            response = co_await std::move(limited);
        }
        // Any status counts as an answer, so a 500 is logged with this arrow and returned, not
        // thrown.
        log_.log(QStringLiteral("%1 ← %2 (%3 ms)").arg(tag).arg(response.status()).arg(watch.elapsed()));
        co_return response;
    } catch (const TimedOut&) {
        log_.log(QStringLiteral("%1 ✗ sin respuesta tras %2 ms").arg(tag).arg(watch.elapsed()));
        throw UserError(kNoAnswerSentence);
    } catch (...) {
        const auto error = std::current_exception();
        log_.log(QStringLiteral("%1 ✗ %2: %3 (%4 ms)")
                     .arg(tag, errorTypeName(error), errorMessage(error))
                     .arg(watch.elapsed()));
        throw;
    }
}

void DiagHttpClient::close() {
    inner_->close();
}
