/*
 * Keeps each chat's unsent text in memory and mirrors it, sealed, in the preferences. load() must
 * run before anything persists: it fetches or makes the key, connects the preferences and opens
 * the stored drafts into the map. After that set() updates the map and the preferences and tells
 * the listeners, while of() reads the map alone.
 */
#include "app/services/drafts.h"

#include "platform/async/errors.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"

namespace {

crypto::ByteView bytesOf(const QByteArray& data) {
    return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

QByteArray toQByteArray(const crypto::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace

Drafts& Drafts::instance() {
    static Drafts drafts(Prefs::instance(), SecureStore::instance());
    return drafts;
}

Drafts::Drafts(Prefs& prefs, SecureStore& secureStore) : store_(prefs), secureStore_(secureStore) {}

// The chat id is the associated data, so a sealed draft moved to another chat's key opens nowhere.
QString Drafts::seal(const QString& chatId, const QString& text) const {
    // The prefix is part of the associated data too, so open() must build the same bytes: for chat
    // 42 both use "draft:42".
    const QByteArray ad = (kPrefix + chatId).toUtf8();
    return QString::fromLatin1(
        toQByteArray(crypto::aead::seal(bytesOf(key_), bytesOf(text.toUtf8()), bytesOf(ad))).toBase64());
}

std::optional<QString> Drafts::open(const QString& chatId, const QString& stored) const {
    const QByteArray ad = (kPrefix + chatId).toUtf8();
    const auto plain =
        crypto::aead::open(bytesOf(key_), bytesOf(QByteArray::fromBase64(stored.toLatin1())), bytesOf(ad));
    if (!plain) return std::nullopt;
    return QString::fromUtf8(toQByteArray(*plain));
}

QCoro::Task<> Drafts::load() {
    const std::optional<QString> stored = secureStore_.read(kKeyName);
    key_ = stored ? QByteArray::fromBase64(stored->toLatin1()) : QByteArray();
    // Covers a first run and a stored key of the wrong length. Drafts sealed under an earlier key
    // then fail to open and are skipped below.
    if (key_.size() != qsizetype(crypto::aead::kKeyBytes)) {
        key_ = toQByteArray(crypto::randomBytes(crypto::aead::kKeyBytes));
        secureStore_.write(kKeyName, QString::fromLatin1(key_.toBase64()));
    }
    // Set after the key is ready: set() takes a non-null pointer as leave to seal and store.
    prefs_ = &store_;
    for (const QString& key : prefs_->keys(kPrefix)) {
        const QString chatId = key.mid(kPrefix.size());
        const auto value = prefs_->getString(key);
        if (!value) continue;
        // A draft sealed under a lost key, or damaged, is skipped like a blank one.
        const auto text = open(chatId, *value);
        if (!text || text->trimmed().isEmpty()) continue;
        drafts_.insert(chatId, *text);
    }
    co_return;
}

std::optional<QString> Drafts::of(const QString& chatId) const {
    const auto it = drafts_.constFind(chatId);
    if (it == drafts_.cend()) return std::nullopt;
    return *it;
}

QCoro::Task<> Drafts::set(QString chatId, QString text) {
    // Blank and absent are one state, so blanking a chat without a draft ends at the comparison
    // below with no write and no notice. Other text keeps its outer spaces.
    const std::optional<QString> value =
        text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text);
    if (of(chatId) == value) co_return;
    if (!value) {
        drafts_.remove(chatId);
        if (prefs_ && prefs_->contains(kPrefix + chatId) && !prefs_->remove(kPrefix + chatId))
            throw UserError(QStringLiteral("No se pudo guardar el borrador."));
    } else {
        drafts_.insert(chatId, *value);
        if (prefs_ && !prefs_->setString(kPrefix + chatId, seal(chatId, *value)))
            throw UserError(QStringLiteral("No se pudo guardar el borrador."));
    }
    notifyListeners();
}

void Drafts::clearAll() {
    drafts_.clear();
    notifyListeners();
}
