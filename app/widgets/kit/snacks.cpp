#include "app/widgets/kit/snacks.h"

#include "app/widgets/kit/snack_bar_host.h"

#include <QPointer>
#include <QTimer>

#include <memory>

void showActionSnack(const QWidget* context, SnackBar bar) {
    auto* host = SnackBarHost::of(context);
    if (!host) return;
    host->hideCurrent();
    const auto duration = bar.duration;
    auto closed = std::make_shared<bool>(false);
    auto id = std::make_shared<int>(0);
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(host, &SnackBarHost::closed, host, [closed, id, watch](int which) {
        if (which != *id) return;
        *closed = true;
        QObject::disconnect(*watch);
    });
    *id = host->show(std::move(bar));
    QPointer<SnackBarHost> guard(host);
    QTimer::singleShot(duration, host, [guard, closed, id] {
        if (guard && !*closed) guard->close(*id);
    });
}
