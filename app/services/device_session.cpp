/*
 * Identifies this installation to the backend and asks it for, or gives back, the account's single
 * device slot. claim() and release() both start from id(), which creates and stores the identifier
 * on first use, and then make one remote call with a time limit. Failures of those calls end in
 * the diagnostics log instead of reaching the caller. The remaining functions are static and turn
 * replies and platform codes into results and Spanish texts.
 */
#include "app/services/device_session.h"

#include <QJsonObject>

#include "app/models/row_reader.h"
#include "app/services/diag_log.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/crypto/random.h"
#include "platform/prefs/prefs.h"

DeviceSession& DeviceSession::instance() {
    // Passed as a function, so the backend client is looked up at each call and not when the
    // session is built.
    static DeviceSession session([]() -> BackendClient& { return BackendClient::instance(); },
                                 Prefs::instance());
    return session;
}

DeviceSession::DeviceSession(std::function<BackendClient&()> backend, Prefs& prefs)
    : backend_(std::move(backend)), prefs_(prefs) {}

Observable<std::optional<QString>>& DeviceSession::notice() {
    // One value for the whole process, shared by every DeviceSession, including those built over
    // another backend.
    static Observable<std::optional<QString>> value;
    return value;
}

QString DeviceSession::idNow() {
    if (deviceId_) return *deviceId_;
    // A stored id shorter than 8 characters counts as missing and is replaced by a new one.
    // Otherwise the stored text is used as it is, and deviceId_ spares later calls the lookup.
    if (const auto stored = prefs_.getString(kPrefKey); stored && stored->size() >= 8) {
        deviceId_ = *stored;
        return *stored;
    }
    // 8 random bytes give 16 hexadecimal digits, which also passes the length check above on the
    // next start.
    const auto bytes = crypto::randomBytes(8);
    const QString fresh = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex());
    prefs_.setString(kPrefKey, fresh);
    deviceId_ = fresh;
    return fresh;
}

QCoro::Task<QString> DeviceSession::id() {
    co_return idNow();
}

DeviceClaim DeviceSession::claimFrom(const QJsonValue& reply) {
    if (!reply.isObject()) throw std::runtime_error("la respuesta no es un mapa");
    const QJsonObject map = reply.toObject();
    // Only the boolean true grants; "true" as a text does not.
    if (map.value(QStringLiteral("ok")) == QJsonValue(true)) return DeviceClaim::granted();
    // Anything but a true "ok" is a refusal, even when the field is absent. Platform and time are
    // filled in only if they came as strings, so either may stay empty.
    DeviceClaim refused;
    if (const QJsonValue p = map.value(QStringLiteral("platform")); p.isString())
        refused.platform = p.toString();
    if (const QJsonValue seen = map.value(QStringLiteral("last_seen")); seen.isString())
        refused.lastSeen = parseTimestamp(seen.toString());
    return refused;
}

QCoro::Task<std::optional<DeviceClaim>> DeviceSession::claim() {
    // Stays empty if the id, the call or the reading of the reply throws. Callers must keep that
    // apart from a refusal, which is a filled result with ok false.
    std::optional<DeviceClaim> result;
    try {
        const QString device = co_await id();
        const QString name = QStringLiteral("claim_device");
        const QJsonObject args{{QStringLiteral("p_device"), device},
                               {QStringLiteral("p_platform"), QStringLiteral("windows")}};
        const QJsonValue reply = co_await backend_().rpc(name, args, kClaimLimit);
        result = claimFrom(reply);
    } catch (...) {
        DiagLog::write(QStringLiteral("dispositivo: no se pudo comprobar (") +
                       errorMessage(std::current_exception()) + QStringLiteral(")"));
    }
    co_return result;
}

// Since failures are caught here, wipeDevice() can await this without a try block of its own.
QCoro::Task<> DeviceSession::release() {
    try {
        const QString device = co_await id();
        const QString name = QStringLiteral("release_device");
        const QJsonObject args{{QStringLiteral("p_device"), device}};
        co_await backend_().rpc(name, args, kReleaseLimit);
    } catch (...) {
        DiagLog::write(QStringLiteral("dispositivo: no se pudo liberar (") +
                       errorMessage(std::current_exception()) + QStringLiteral(")"));
    }
}

QCoro::Task<> DeviceSession::signOutHere(QString message) {
    // Set before the sign-out starts, so whatever reacts to the sign-out already finds the
    // message, and it stays even if signing out fails.
    notice().set(message);
    try {
        co_await BackendClient::instance().auth().signOut(SignOutScope::local);
    } catch (...) {
        DiagLog::write(QStringLiteral("dispositivo: cierre local ") + errorMessage(std::current_exception()));
    }
}

QString DeviceSession::platformName(const std::optional<QString>& code) {
    // A missing code becomes an empty string, matches none of the names and ends, like an unknown
    // code, in the general wording.
    const QString c = code.value_or(QString());
    if (c == QLatin1String("android")) return QStringLiteral("un Android");
    if (c == QLatin1String("ios")) return QStringLiteral("un iPhone");
    if (c == QLatin1String("windows")) return QStringLiteral("un ordenador con Windows");
    if (c == QLatin1String("macos")) return QStringLiteral("un Mac");
    if (c == QLatin1String("linux")) return QStringLiteral("un ordenador con Linux");
    return QStringLiteral("otro dispositivo");
}

// With the code android the first sentence says the account is open in "un Android". The 7 days
// are fixed text; lastSeen is not used here.
QString DeviceSession::refusedMessage(const DeviceClaim& claim) {
    return QStringLiteral("Tu cuenta ya está abierta en ") + platformName(claim.platform) +
           QStringLiteral(
               ". Velkaro solo se puede usar en un dispositivo a la vez: cierra sesión allí (Ajustes › "
               "Cerrar sesión) y vuelve a entrar aquí.") +
           QStringLiteral(
               "\n\nSi ya no tienes ese dispositivo, podrás entrar aquí cuando lleve 7 días sin conectarse.");
}
