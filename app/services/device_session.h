#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/services/device_claim.h"
#include "platform/async/observable.h"

class BackendClient;
class Prefs;

// This installation's claim on the account: one device at a time holds it.
class DeviceSession {
public:
    static constexpr std::chrono::milliseconds kClaimLimit{10000};
    static constexpr std::chrono::milliseconds kReleaseLimit{5000};
    static inline const QString kPrefKey = QStringLiteral("device_id");

    static DeviceSession& instance();
    // Over another backend client and preference store (tests).
    DeviceSession(std::function<BackendClient&()> backend, Prefs& prefs);

    // Why this device was signed out, shown by the sign-in screen until closed or a claim succeeds.
    static Observable<std::optional<QString>>& notice();

    // 16 lower-case hexadecimal digits, made once per installation.
    QCoro::Task<QString> id();
    // None when the check itself failed; never throws.
    QCoro::Task<std::optional<DeviceClaim>> claim();
    // Never throws.
    QCoro::Task<> release();

    // Signs this device out after another one took the account; the claim stays with that one.
    static QCoro::Task<> signOutHere(QString message);
    static QString platformName(const std::optional<QString>& code);
    static QString refusedMessage(const DeviceClaim& claim);
    // Reads a claim_device reply; throws when it is not a map.
    static DeviceClaim claimFrom(const QJsonValue& reply);

private:
    QString idNow();

    std::function<BackendClient&()> backend_;
    Prefs& prefs_;
    std::optional<QString> deviceId_;
};
