/*
 * Decides when the program is locked and what opens it again: the PIN, Windows Hello, or a wipe.
 * The PIN is checked by the vault, or against an older salted hash in the preferences while the
 * vault has none; the first successful unlock with that hash moves the PIN into the vault.
 * Switches, limits and the count of wrong PINs live in the preferences and so outlast a restart,
 * while locked_ and the time of hiding last for one run. load has to run first, as the const
 * getters do not fetch the store themselves.
 */
#include "app/services/app_lock.h"

#include <QElapsedTimer>
#include <QWidget>
#include <algorithm>

#include "app/services/device_wipe.h"
#include "app/services/disguise.h"
#include "app/services/local_vault.h"
#include "app/services/panico.h"
#include "app/services/window_attention.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/log/log_sink.h"
#include "platform/prefs/prefs.h"
#include "platform/win32/windows_hello.h"

namespace {

// These names are the keys of stored settings, so renaming one loses what users have saved. The
// hash and the salt are only read and removed here, not written.
const QString kEnabled = QStringLiteral("lock_enabled");
const QString kLegacyHash = QStringLiteral("lock_pin_hash");
const QString kLegacySalt = QStringLiteral("lock_pin_salt");
const QString kBiometric = QStringLiteral("lock_biometric");
const QString kAfter = QStringLiteral("lock_after_seconds");
const QString kMax = QStringLiteral("lock_max_attempts");
const QString kFailed = QStringLiteral("lock_failed_attempts");

// Turns a failed write into an error for the user. The setters call it before notifying, so
// listeners do not hear of a setting that was not stored.
void checked(bool written) {
    if (!written) throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
}

// Counts from its own first call, which gives about 0, so only the difference between two readings
// means anything.
qint64 steadyMs() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// Has no default case, so a compiler can warn when an outcome is added. Failed leaves the switch
// and shares the last return with any value not listed.
const char* outcomeName(win32::HelloOutcome outcome) {
    switch (outcome) {
        case win32::HelloOutcome::Verified:
            return "verificado";
        case win32::HelloOutcome::DeviceNotPresent:
            return "sin dispositivo";
        case win32::HelloOutcome::NotConfiguredForUser:
            return "sin configurar";
        case win32::HelloOutcome::DisabledByPolicy:
            return "desactivado por directiva";
        case win32::HelloOutcome::DeviceBusy:
            return "dispositivo ocupado";
        case win32::HelloOutcome::RetriesExhausted:
            return "demasiados intentos";
        case win32::HelloOutcome::Canceled:
            return "cancelado";
        case win32::HelloOutcome::NoVerifier:
            return "sin verificador";
        case win32::HelloOutcome::Failed:
            break;
    }
    return "fallo";
}

}  // namespace

// Never deleted, so the lock stays usable while other static objects are destroyed at exit.
AppLock& AppLock::instance() {
    static auto* lock = new AppLock(LocalVault::instance());
    return *lock;
}

AppLock::AppLock(LocalVault& vault, QObject* parent)
    : Notifier(parent),
      vault_(vault),
      wipe_([]() -> QCoro::Task<> { co_await wipeDevice(); }),
      monotonicMs_(steadyMs),
      verifier_(&AppLock::askBiometrics) {}

// Calling an empty std::function throws, so an empty argument is replaced by the default instead
// of being stored.
void AppLock::setVerifier(std::function<QCoro::Task<bool>(QString)> verifier) {
    verifier_ =
        verifier ? std::move(verifier) : std::function<QCoro::Task<bool>(QString)>(&AppLock::askBiometrics);
}

void AppLock::setMonotonicClock(std::function<qint64()> clock) {
    monotonicMs_ = clock ? std::move(clock) : std::function<qint64()>(steadyMs);
}

Prefs& AppLock::store() {
    if (!store_) store_ = &Prefs::instance();
    return *store_;
}

// A PIN in the vault is enough, even before load or with the switch lost. Without one, the switch
// or a remaining old hash turns the lock on, and an unloaded store counts as off.
bool AppLock::enabled() const {
    if (vault_.hasPin()) return true;
    return store_ && (store_->getBool(kEnabled).value_or(false) || store_->contains(kLegacyHash));
}

bool AppLock::biometric() const {
    return enabled() && store_->getBool(kBiometric).value_or(false);
}

int AppLock::lockAfterSeconds() const {
    return store_ ? int(store_->getInt(kAfter).value_or(60)) : 60;
}

int AppLock::maxAttempts() const {
    return store_ ? int(store_->getInt(kMax).value_or(10)) : 10;
}

int AppLock::failedAttempts() const {
    return store_ ? int(store_->getInt(kFailed).value_or(0)) : 0;
}

// With a limit of 10 and 3 wrong PINs this gives 7. The inner max keeps the upper bound from
// falling below 0 for a negative limit, which std::clamp does not allow.
int AppLock::remainingAttempts() const {
    return std::clamp(maxAttempts() - failedAttempts(), 0, std::max(0, maxAttempts()));
}

bool AppLock::vaultWaitsForPin() const {
    return vault_.hasPin() && !vault_.isOpen();
}

bool AppLock::locked() const {
    return locked_ || vaultWaitsForPin();
}

// The store is fetched first because enabled reads it: an old hash would go unseen otherwise and
// the program would start unlocked.
QCoro::Task<> AppLock::load() {
    store();
    locked_ = enabled();
    co_return;
}

void AppLock::lockNow() {
    if (!enabled()) return;
    locked_ = true;
    notifyListeners();
}

void AppLock::onPaused() {
    hiddenAtMs_ = monotonicMs_();
}

// The exchange uses up the time of hiding, so a second resume without a pause does nothing. With a
// delay of 0 each return after a pause locks.
void AppLock::onResumed() {
    const std::optional<qint64> hiddenAt = std::exchange(hiddenAtMs_, std::nullopt);
    if (!enabled() || !hiddenAt) return;
    // Whole seconds, truncated: 59.9 s hidden is still 59.
    if ((monotonicMs_() - *hiddenAt) / 1000 >= lockAfterSeconds()) lockNow();
}

bool AppLock::legacyCheck(const QString& pin) const {
    if (!store_) return false;
    const std::optional<QString> stored = store_->getString(kLegacyHash);
    if (!stored) return false;
    return Disguise::hash(pin, store_->getString(kLegacySalt).value_or(QString())) == *stored;
}

// Only answers whether the PIN is right: it neither counts an attempt nor changes locked_. An
// error from the vault passes through to the caller.
QCoro::Task<bool> AppLock::verify(QString pin) {
    if (!vault_.hasPin()) co_return legacyCheck(pin);
    auto checking = vault_.checkPin(std::move(pin));
    co_return co_await checking;
}

// The lock opens only after the wipe has returned; one that throws leaves locked_ as it was.
QCoro::Task<UnlockResult> AppLock::wipeNow() {
    auto wiping = wipe_();
    co_await wiping;
    locked_ = false;
    notifyListeners();
    co_return UnlockResult::wiped;
}

// The panic code is compared before the PIN, so a match wipes at once, whatever the count stands
// at, and returns the same result as running out of attempts.
QCoro::Task<UnlockResult> AppLock::unlock(QString pin) {
    Prefs& prefs = store();
    auto panic = Panico::coincide(pin);
    if (co_await panic) {
        auto wiping = wipeNow();
        co_return co_await wiping;
    }
    // Throws when the PIN could not be checked: such a failure is no wrong attempt.
    auto checking = verify(pin);
    const bool right = co_await checking;
    if (right) {
        prefs.remove(kFailed);
        // Right PIN but none in the vault: it matched the old hash. setPin moves it into the vault
        // and removes the hash; if that throws, the program stays locked and the hash remains.
        if (!vault_.hasPin()) {
            auto moving = setPin(pin);
            co_await moving;
        } else if (!prefs.getBool(kEnabled).value_or(false)) {
            // The vault carries a PIN but the switch was lost: the lock is on.
            checked(prefs.setBool(kEnabled, true));
        }
        locked_ = false;
        notifyListeners();
        co_return UnlockResult::ok;
    }
    // The new count is stored before the answer is given, so closing the program does not win the
    // attempt back. With a limit of 10, the ninth wrong PIN gives 9 < 10 and returns wrong; the
    // tenth wipes.
    const int failed = failedAttempts() + 1;
    checked(prefs.setInt(kFailed, failed));
    if (failed < maxAttempts()) {
        notifyListeners();
        co_return UnlockResult::wrong;
    }
    auto wiping = wipeNow();
    co_return co_await wiping;
}

// The vault comes first: if it throws, the switch and the old hash are untouched and the former
// PIN goes on working.
QCoro::Task<> AppLock::setPin(QString pin) {
    Prefs& prefs = store();
    std::optional<QString> wrapped = std::move(pin);
    auto setting = vault_.setPin(wrapped);
    co_await setting;
    checked(prefs.setBool(kEnabled, true));
    prefs.remove(kLegacyHash);
    prefs.remove(kLegacySalt);
    notifyListeners();
}

// As in setPin, the vault comes before the preferences. The choices for Windows Hello, delay and
// limit stay stored and apply again once a new PIN is set.
QCoro::Task<> AppLock::disable() {
    Prefs& prefs = store();
    const std::optional<QString> none;
    auto setting = vault_.setPin(none);
    co_await setting;
    prefs.remove(kEnabled);
    prefs.remove(kLegacyHash);
    prefs.remove(kLegacySalt);
    locked_ = false;
    notifyListeners();
}

void AppLock::setBiometric(bool on) {
    checked(store().setBool(kBiometric, on));
    notifyListeners();
}

void AppLock::setLockAfter(int seconds) {
    checked(store().setInt(kAfter, seconds));
    notifyListeners();
}

void AppLock::setMaxAttempts(int attempts) {
    checked(store().setInt(kMax, attempts));
    notifyListeners();
}

QCoro::Task<bool> AppLock::unlockWithBiometrics() {
    // Windows Hello cannot open a vault that waits for its PIN: the PIN comes first in each run.
    if (!biometricOffered() || !locked()) co_return false;
    auto asking = verifier_(QStringLiteral("Desbloquear Velkaro"));
    if (!co_await asking) co_return false;
    // The PIN may have opened the lock while the prompt was up; then there is nothing left to
    // change or announce.
    if (!locked_) co_return true;
    store().remove(kFailed);
    locked_ = false;
    notifyListeners();
    co_return true;
}

// Drops the pointer cached before the wipe and asks for the store again, so the getters read what
// is there now.
QCoro::Task<> AppLock::resetAfterWipe() {
    store_ = nullptr;
    store();
    locked_ = false;
    hiddenAtMs_.reset();
    notifyListeners();
    co_return;
}

QCoro::Task<bool> AppLock::biometricsAvailable() {
    const win32::HelloCheck check = co_await async::onWorker(&win32::checkHelloAvailability);
    co_return check.available();
}

QCoro::Task<bool> AppLock::askBiometrics(QString reason) {
    // The prompt belongs to the main window, so it comes up in front of the program.
    void* owner = nullptr;
#ifdef _WIN32
    if (QWidget* window = WindowAttention::mainWindow()) owner = reinterpret_cast<void*>(window->winId());
#endif
    // The worker gets only the window handle and its own copy of the text; the widget itself is
    // read beforehand, as Qt widgets belong to the UI thread.
    auto work = [owner, message = reason.toStdWString()] {
        return win32::requestHelloVerification(owner, message);
    };
    const win32::HelloVerification answer = co_await async::onWorker(std::move(work));
    // Cancelling is the user's choice and is not logged. The code is printed as eight hex digits,
    // so a value of 5 appears as 0x00000005.
    if (!answer.verified() && answer.outcome != win32::HelloOutcome::Canceled)
        logLine(QStringLiteral("Windows Hello: sin verificación (%1, 0x%2)")
                    .arg(QLatin1String(outcomeName(answer.outcome)))
                    .arg(quint32(answer.hresult), 8, 16, QLatin1Char('0')));
    co_return answer.verified();
}
