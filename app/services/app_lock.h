#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "platform/async/notifier.h"

class LocalVault;
class Prefs;

enum class UnlockResult { ok, wrong, wiped };

// The app lock: whether the PIN lock is on, whether the program is locked now, the re-lock after
// the window was hidden, Windows Hello as a second way in and the wrong PINs that end in a wipe.
// The PIN itself is only kept as the wrap of the vault's master key. UI thread only.
class AppLock : public Notifier {
    Q_OBJECT
public:
    static AppLock& instance();
    AppLock(LocalVault& vault, QObject* parent = nullptr);

    // All false or default until the preference store is loaded.
    bool enabled() const;
    bool biometric() const;
    int lockAfterSeconds() const;
    int maxAttempts() const;
    int failedAttempts() const;
    int remainingAttempts() const;

    // Covered by the lock screen: locked by the user or the re-lock, or the vault still waits
    // for its PIN (also when the lock's preference was lost).
    bool locked() const;
    // The vault needs the PIN once per run before anything else may open the lock.
    bool vaultWaitsForPin() const;
    // Windows Hello may be offered now.
    bool biometricOffered() const { return biometric() && !vaultWaitsForPin(); }

    QCoro::Task<> load();
    void lockNow();
    void onPaused();
    void onResumed();
    // Fails (and counts nothing) when the PIN could not be checked at all.
    QCoro::Task<UnlockResult> unlock(QString pin);
    QCoro::Task<bool> verify(QString pin);
    bool legacyCheck(const QString& pin) const;
    QCoro::Task<> setPin(QString pin);
    QCoro::Task<> disable();
    void setBiometric(bool on);
    void setLockAfter(int seconds);
    void setMaxAttempts(int attempts);
    QCoro::Task<bool> unlockWithBiometrics();
    QCoro::Task<> resetAfterWipe();

    // Windows Hello's prompt, owned by the main window; any failure or refusal gives false.
    static QCoro::Task<bool> askBiometrics(QString reason);
    static QCoro::Task<bool> biometricsAvailable();
    // Who the lock asks to verify the user; askBiometrics unless a test hands another one.
    // An empty one puts askBiometrics back.
    void setVerifier(std::function<QCoro::Task<bool>(QString)> verifier);

    // What a wrong count ends in; the device wipe unless a test hands another one.
    void setWipe(std::function<QCoro::Task<>()> wipe) { wipe_ = std::move(wipe); }
    // Milliseconds of a clock that never goes back (tests hand their own).
    // An empty one puts the steady clock back.
    void setMonotonicClock(std::function<qint64()> clock);

private:
    Prefs& store();
    QCoro::Task<UnlockResult> wipeNow();

    LocalVault& vault_;
    Prefs* store_ = nullptr;
    bool locked_ = false;
    std::optional<qint64> hiddenAtMs_;
    std::function<QCoro::Task<>()> wipe_;
    std::function<qint64()> monotonicMs_;
    std::function<QCoro::Task<bool>(QString)> verifier_;
};
