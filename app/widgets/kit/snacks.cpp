#include "app/widgets/kit/snacks.h"

#include <QTimer>
#include <memory>

#include "app/utils.h"
#include "app/widgets/kit/snack_bar_host.h"

namespace {

void showErrorSentence(const QWidget* context, const QString& sentence) {
    auto* host = SnackBarHost::of(context);
    if (!host) return;
    host->show(SnackBar{sentence, {}, {}, std::chrono::milliseconds(4000), false});
}

}  // namespace

void showError(const QWidget* context, const std::exception_ptr& error) {
    if (SnackBarHost::of(context)) showErrorSentence(context, errorText(error));
}

void showError(const QWidget* context, const std::exception& error) {
    if (SnackBarHost::of(context)) showErrorSentence(context, errorText(error));
}

void showActionSnack(const QWidget* context, SnackBar bar) {
    auto* host = SnackBarHost::of(context);
    if (!host) return;
    const auto duration = bar.duration;
    auto closed = std::make_shared<bool>(false);
    auto id = std::make_shared<int>(0);
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(host, &SnackBarHost::closed, host, [closed, id, watch](int which) {
        if (which != *id) return;
        *closed = true;
        QObject::disconnect(*watch);
    });
    // Shown at once, never queued: its own timer below must not run out before it appears.
    *id = host->showFirst(std::move(bar));
    // The host is the timer's context, so the timer dies with it.
    QTimer::singleShot(duration, host, [host, closed, id] {
        if (!*closed) host->close(*id);
    });
}
