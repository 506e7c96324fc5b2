/*
 * Shows the program under a calculator's title and keeps it locked until a numeric code is
 * entered. Whether the disguise is on, the salt and the code's hash live in the preferences;
 * locked_ exists only in memory. load() has to run at start, since it attaches the store and
 * decides the first locked state. Changes of state are passed on through notifyListeners().
 */
#include "app/services/disguise.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "app/services/window_attention.h"
#include "platform/async/errors.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/prefs/prefs.h"

namespace {

const QString kOn = QStringLiteral("disguise_on");
const QString kSalt = QStringLiteral("disguise_code_salt");
const QString kHash = QStringLiteral("disguise_code_hash");

void checked(bool written) {
    if (!written) throw UserError(QStringLiteral("No se pudo guardar el ajuste."));
}

bool isCode(const QString& code) {
    if (code.size() < 4 || code.size() > 8) return false;
    // Compares with 0 to 9 directly, so digits of other scripts, which QChar::isDigit would
    // accept, are refused.
    return std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Both are hex digests; the comparison takes the same time wherever they differ.
bool sameText(const QString& a, const QString& b) {
    if (a.size() != b.size()) return false;
    // Gathers the differing bits of all positions and is zero only if every character matches.
    char16_t diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= a[i].unicode() ^ b[i].unicode();
    return diff == 0;
}

QString titleFor(bool on) {
    return on ? QStringLiteral("Calculadora") : QString::fromLatin1(WindowAttention::kProductTitle);
}

}  // namespace

Disguise& Disguise::instance() {
    static auto* disguise = new Disguise;
    return *disguise;
}

Disguise::Disguise(QObject* parent) : Notifier(parent) {}

Prefs& Disguise::store() {
    if (!store_) store_ = &Prefs::instance();
    return *store_;
}

bool Disguise::on() const {
    // Being const, this cannot attach the store, so the answer is false until load(), enable() or
    // disable() has called store().
    return store_ && store_->getBool(kOn).value_or(false);
}

QCoro::Task<> Disguise::load() {
    store();
    // A start with the disguise on begins locked.
    locked_ = on();
    applySwitcher();
    notifyListeners();
    co_return;
}

QCoro::Task<> Disguise::enable(QString code) {
    // A code the calculator cannot type would lock the user out for good.
    if (!isCode(code)) throw UserError(QStringLiteral("El código debe tener de 4 a 8 cifras."));
    Prefs& prefs = store();
    const crypto::Bytes raw = crypto::randomBytes(16);
    const QString salt = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()))
            .toBase64(QByteArray::Base64UrlEncoding));
    checked(prefs.setString(kSalt, salt));
    checked(prefs.setString(kHash, hash(code, salt)));
    // Written last: if storing the salt or hash throws on a first activation, the disguise stays
    // off. locked_ is not touched, so the lock begins with the next onHidden().
    checked(prefs.setBool(kOn, true));
    co_await setIcon();
    applySwitcher();
    notifyListeners();
}

QCoro::Task<> Disguise::disable() {
    Prefs& prefs = store();
    // Cleared first, so a failure while removing the other two cannot leave the disguise on
    // without a hash, a state in which tryUnlock() refuses every code.
    checked(prefs.setBool(kOn, false));
    checked(prefs.remove(kHash));
    checked(prefs.remove(kSalt));
    locked_ = false;
    co_await setIcon();
    applySwitcher();
    notifyListeners();
}

bool Disguise::tryUnlock(const QString& code) {
    if (!store_ || !on()) return false;
    const auto salt = store_->getString(kSalt);
    const auto stored = store_->getString(kHash);
    // Missing data and a malformed code end like a wrong code, with false and no notification.
    if (!salt || !stored || !isCode(code)) return false;
    if (!sameText(hash(code, *salt), *stored)) return false;
    locked_ = false;
    notifyListeners();
    return true;
}

void Disguise::onHidden() {
    if (!on() || locked_) return;
    locked_ = true;
    notifyListeners();
}

QString Disguise::hash(const QString& code, const QString& salt) {
    // The digest covers salt, colon and code as UTF-8 and comes out as 64 hex digits. Changing
    // this form would make hashes already stored stop matching.
    const QByteArray text = (salt + QLatin1Char(':') + code).toUtf8();
    const crypto::Bytes digest =
        crypto::sha256(crypto::view(std::string_view(text.constData(), text.size())));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size()))
            .toHex());
}

void Disguise::applySwitcher() {
    // Reads the stored flag, so callers must save it before coming here.
    WindowAttention::setTitle(titleFor(on()));
    // Once more a little later, with the state as it is then: the window may only now exist, and
    // a quick switch on and off ends with the title of the last state.
    QTimer::singleShot(kTitleRepeatMs, this, [this] { WindowAttention::setTitle(titleFor(on())); });
}

QCoro::Task<> Disguise::setIcon() {
    co_return;  // the application icon stays as it is on this platform
}
