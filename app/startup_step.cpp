/*
 * Runs start-up actions one at a time and logs each outcome: the duration on success, the error on
 * failure. The exception is rethrown, so runSteps stops at the first failed step.
 */
#include "app/startup_step.h"

#include <QElapsedTimer>

#include "app/services/diag_log.h"
#include "platform/async/errors.h"

QCoro::Task<> runStep(DiagLog& log, QString label, std::function<QCoro::Task<>()> action) {
    QElapsedTimer watch;
    watch.start();
    try {
        co_await action();
    } catch (...) {
        // Passing both values in one call keeps a "%2" inside the label from being replaced.
        log.log(QStringLiteral("arranque: %1 FALLÓ: %2").arg(label, errorMessage(std::current_exception())));
        throw;
    }
    log.log(QStringLiteral("arranque: %1 (%2 ms)").arg(label).arg(watch.elapsed()));
}

QCoro::Task<> runSteps(DiagLog& log, QList<StartupStep> steps) {
    for (const auto& s : steps) co_await runStep(log, s.label, s.action);
}
