#include "app/services/diag_http_client.h"

#include "app/services/diag_log.h"
#include "platform/async/completer.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"

#include <QElapsedTimer>
#include <QTimer>

const QString DiagHttpClient::kNoAnswerSentence = QStringLiteral("El servidor no responde. Comprueba tu conexión.");

DiagHttpClient::DiagHttpClient(std::unique_ptr<HttpClient> inner, DiagLog& log, std::chrono::milliseconds limit)
    : inner_(std::move(inner)), log_(log), limit_(limit) {}

bool DiagHttpClient::isExempt(const QString& path) {
    return path.contains(QLatin1String("/storage/v1/object")) || path.contains(QLatin1String("/functions/v1/"));
}

namespace {

struct TimedOut {};

}  // namespace

QCoro::Task<HttpResponse> DiagHttpClient::send(HttpRequest request) {
    const int n = ++counter_;
    const QString path = request.url.path();
    const QString tag = QStringLiteral("#%1 %2 %3").arg(n).arg(QString::fromLatin1(request.method), path);
    QElapsedTimer watch;
    watch.start();
    log_.log(tag + QStringLiteral(" →"));

    // The inner request runs on its own; whichever settles first (answer or limit) wins.
    Completer<HttpResponse> outcome;
    auto inner = [](HttpClient& client, HttpRequest req, Completer<HttpResponse> done) -> QCoro::Task<> {
        try {
            done.complete(co_await client.send(std::move(req)));
        } catch (...) {
            done.completeError(std::current_exception());
        }
    };
    launchDetached(inner(*inner_, std::move(request), outcome));

    std::unique_ptr<QTimer> timer;
    if (!isExempt(path)) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout,
                         [outcome]() mutable { outcome.completeError(std::make_exception_ptr(TimedOut{})); });
        timer->start(limit_);
    }

    try {
        HttpResponse response = co_await outcome.future();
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

void DiagHttpClient::close() { inner_->close(); }
