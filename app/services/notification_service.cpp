/*
 * Reads the stored notification switches, then probes the session bus for a server that answers.
 * The probe turns the D-Bus reply into something a coroutine can await: an empty result means
 * success, a text says what failed. init() ends with ready_ set and one log line, so a failed
 * probe is not an error for the caller.
 */
#include "app/services/notification_service.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "app/services/diag_log.h"
#include "platform/async/completer.h"
#include "platform/prefs/prefs.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int kCallTimeoutMs = 3000;

}  // namespace

NotificationService& NotificationService::instance() {
    static NotificationService service;
    return service;
}

// The failure sentence, or none when the freedesktop notification service answered.
QCoro::Task<std::optional<QString>> NotificationService::connectPlatform() {
    // Without an address Qt would start dbus-launch and wait for it on the UI thread.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        co_return QStringLiteral("sin bus de sesión");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return bus.lastError().message();
    QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetServerInformation"));
    // The 3000 ms limit bounds the wait: a server that stays silent ends in the error branch, so
    // init() still completes.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, kCallTimeoutMs));
    Completer<std::optional<QString>> done;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done](QDBusPendingCallWatcher* w) mutable {
                         // The watcher is still emitting its signal, so it is deleted later, from
                         // the event loop; the reads of its error below remain valid.
                         w->deleteLater();
                         if (w->isError())
                             done.complete(std::optional<QString>(w->error().message()));
                         else
                             done.complete(std::optional<QString>());
                     });
    co_return co_await done.future();
}

QCoro::Task<> NotificationService::init() {
    const Prefs& prefs = Prefs::instance();
    // A switch that was never stored counts as on. Both are read before the first suspension, so
    // they already hold while the probe is pending.
    enabled_ = prefs.getBool(QStringLiteral("notifications_enabled")).value_or(true);
    previews_ = prefs.getBool(QStringLiteral("notifications_previews")).value_or(true);
    // No notification here can have launched the program: the freedesktop service starts no one.
    const std::optional<QString> failure = co_await connectPlatform();
    if (failure) {
        ready_ = false;
        DiagLog::write(QStringLiteral("avisos no disponibles: ") + *failure);
        co_return;
    }
    ready_ = true;
    DiagLog::write(QStringLiteral("avisos: listos"));
}
