/*
 * Holds keys, sessions and group bookkeeping in memory maps, which answer the protocol object's
 * load and store calls without touching the disk. Binary records are held as Base64 text, under a
 * decimal id or the key text of an address or sender key name. A store comes from create() with
 * fresh keys or from fromJson() with saved ones, and both attach the protocol object last. Changes
 * reach the file only through save(), which writes the whole of toJson(), so whoever changes
 * something must save afterwards. The names written by toJson() and read by fromJson() must stay
 * in step.
 */
#include "app/services/file_signal_store.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <stdexcept>

#include "app/services/local_vault.h"
#include "platform/crypto/secure_wipe.h"

using signal_protocol::Address;
using signal_protocol::SenderKeyName;
using signal_protocol::SignalProtocol;

namespace {

QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}
QByteArray unb64(const QString& text) {
    return QByteArray::fromBase64(text.toLatin1());
}

// One JSON value as compact text.
QByteArray jsonText(const QJsonValue& value) {
    // QJsonDocument takes only an array or an object at the top, so the value is wrapped in an
    // array and the brackets are cut off again: 7 becomes "[7]", and the middle is "7".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QJsonObject objectOf(const QMap<QString, QString>& map) {
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), it.value());
    return o;
}

[[noreturn]] void malformed(const char* key) {
    throw std::runtime_error(std::string("Almacén de claves dañado: falta o sobra el tipo de ") + key);
}

QMap<QString, QString> mapOf(const QJsonValue& value, const char* key, bool required) {
    QMap<QString, QString> out;
    // A missing key and a value of the wrong type are treated alike: an error for a required map,
    // an empty map for an optional one. An entry that is not a string is an error in both cases.
    if (!value.isObject()) {
        if (required) malformed(key);
        return out;
    }
    const QJsonObject o = value.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString()) malformed(key);
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

std::uint32_t integerOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    // A missing key reads as undefined, which is not a number either, so it also ends here instead
    // of becoming id 0.
    if (!v.isDouble()) malformed(key);
    return std::uint32_t(v.toInteger());
}

}  // namespace

// The vault is kept by reference and must outlive the store.
FileSignalStore::FileSignalStore(LocalVault& vault, QString file) : vault_(vault), file_(std::move(file)) {}

std::unique_ptr<FileSignalStore> FileSignalStore::create(LocalVault& vault, QString file) {
    std::unique_ptr<FileSignalStore> store(new FileSignalStore(vault, std::move(file)));
    auto identity = SignalProtocol::generateIdentity();
    // The identity has to be in place before the signed prekey is made, because that key is signed
    // with it.
    store->identityKeyPair_ = std::move(identity.keyPair);
    store->registrationId_ = SignalProtocol::generateRegistrationId();
    // The map key "1" and the id passed below must both equal the initial value of
    // signedPrekeyId_, or the current signed prekey would not be found. Nothing is saved here;
    // open() does that.
    store->signedPrekeys_.insert(
        QStringLiteral("1"),
        b64(SignalProtocol::generateSignedPreKey(store->identityKeyPair_, 1,
                                                 std::uint64_t(QDateTime::currentMSecsSinceEpoch()))));
    // The protocol object works on this very store. The store sits on the heap, so its address
    // stays the same when the unique_ptr is moved to the caller.
    store->protocol_ = std::make_unique<SignalProtocol>(*store);
    return store;
}

std::unique_ptr<FileSignalStore> FileSignalStore::fromJson(LocalVault& vault, QString file,
                                                           const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // Covers text that does not parse as well as valid JSON whose top level is an array.
    if (!doc.isObject())
        throw std::runtime_error("Almacén de claves dañado: " + error.errorString().toStdString());
    const QJsonObject o = doc.object();
    std::unique_ptr<FileSignalStore> store(new FileSignalStore(vault, std::move(file)));
    const QJsonValue identity = o.value(QLatin1String("identity"));
    if (!identity.isString()) malformed("identity");
    QByteArray pair = unb64(identity.toString());
    store->identityKeyPair_ = crypto::SecretBytes(reinterpret_cast<const std::uint8_t*>(pair.constData()),
                                                  std::size_t(pair.size()));
    // SecretBytes has its own copy by now, so the plain buffer is overwritten before it is
    // released.
    crypto::secureWipe(pair.data(), std::size_t(pair.size()));
    store->registrationId_ = integerOf(o, "registration_id");
    store->signedPrekeyId_ = integerOf(o, "signed_prekey_id");
    store->nextPrekeyId_ = integerOf(o, "next_prekey_id");
    store->prekeys_ = mapOf(o.value(QLatin1String("prekeys")), "prekeys", true);
    store->signedPrekeys_ = mapOf(o.value(QLatin1String("signed_prekeys")), "signed_prekeys", true);
    store->sessions_ = mapOf(o.value(QLatin1String("sessions")), "sessions", true);
    store->identities_ = mapOf(o.value(QLatin1String("identities")), "identities", true);
    // This map and sender_keys may be absent, so a store saved without them still opens, with both
    // empty.
    store->identityChanges_ = mapOf(o.value(QLatin1String("identity_changes")), "identity_changes", false);
    store->senderKeys_ = mapOf(o.value(QLatin1String("sender_keys")), "sender_keys", false);
    store->groupSentByChat_ = o.value(QLatin1String("group_sent")).toObject();
    const QJsonValue shares = o.value(QLatin1String("shares_done"));
    if (shares.isArray()) {
        // Going through markShareDone fills the list and the lookup set together and drops
        // duplicates.
        for (const QJsonValue& v : shares.toArray()) store->markShareDone(v.toString());
    }
    const QJsonValue self = o.value(QLatin1String("self_key"));
    if (self.isString()) store->selfKey_ = self.toString();
    // Checks that the pair reads before the library is handed it.
    SignalProtocol::publicKeyOf(store->identityKeyPair_);
    store->protocol_ = std::make_unique<SignalProtocol>(*store);
    return store;
}

QCoro::Task<std::unique_ptr<FileSignalStore>> FileSignalStore::open(LocalVault& vault, QString file) {
    const std::optional<QByteArray> text = co_await vault.readEncryptedUtf8(file);
    // Only an absent text leads to a new identity. Text that is present but damaged makes fromJson
    // throw, so the file is not replaced by a store with different keys.
    if (!text) {
        auto store = create(vault, file);
        // Saved before it is returned: if the write throws, the caller gets no store whose
        // identity would be lost at exit.
        co_await store->save();
        co_return store;
    }
    co_return fromJson(vault, file, *text);
}

QCoro::Task<> FileSignalStore::migrateLegacy(LocalVault& vault, QString folder) {
    const QString legacy = QDir(folder).filePath(QStringLiteral("store.json"));
    const QString sealed = QDir(folder).filePath(QStringLiteral("store.bin"));
    // An existing store.bin wins, so an old plain file cannot overwrite newer keys.
    if (QFile::exists(legacy) && !QFile::exists(sealed)) {
        QFile f(legacy);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("No se puede leer store.json");
        QByteArray bytes = f.readAll();
        f.close();
        // The sealed copy is written before the plain one is shredded. If writing throws,
        // store.json is still there for another try; if the program stops between the two steps,
        // the next call finds both files and goes straight to shredding.
        co_await vault.writeEncrypted(sealed, QString::fromUtf8(bytes));
        crypto::secureWipe(bytes.data(), std::size_t(bytes.size()));
    }
    co_await LocalVault::shred(legacy);
}

QByteArray FileSignalStore::toJson() const {
    // The identity is put together by hand so that its working buffers can be overwritten below,
    // which the internal copies of a QJsonValue would not allow.
    QByteArray out("{\"identity\":");
    QByteArray pair(reinterpret_cast<const char*>(identityKeyPair_.data()),
                    qsizetype(identityKeyPair_.size()));
    QByteArray pairText = pair.toBase64();
    crypto::secureWipe(pair.data(), std::size_t(pair.size()));
    out += '"' + pairText + '"';
    crypto::secureWipe(pairText.data(), std::size_t(pairText.size()));
    auto add = [&out](const char* key, const QJsonValue& value) {
        // Each entry starts with a comma, so it relies on the identity standing first. Names are
        // written unescaped and must stay plain literals. An example of the output is
        // ,"next_prekey_id":1 with the comma in front.
        out += QByteArray(",\"") + key + "\":" + jsonText(value);
    };
    // The ids are widened to qint64, so values above the range of a signed 32-bit integer stay
    // positive and integerOf can narrow them back unchanged.
    add("registration_id", qint64(registrationId_));
    add("signed_prekey_id", qint64(signedPrekeyId_));
    add("next_prekey_id", qint64(nextPrekeyId_));
    add("prekeys", objectOf(prekeys_));
    add("signed_prekeys", objectOf(signedPrekeys_));
    add("sessions", objectOf(sessions_));
    add("identities", objectOf(identities_));
    add("identity_changes", objectOf(identityChanges_));
    add("sender_keys", objectOf(senderKeys_));
    add("group_sent", groupSentByChat_);
    add("shares_done", QJsonArray::fromStringList(sharesDone_));
    // Left out when unset, which fromJson reads back as unset.
    if (selfKey_) add("self_key", *selfKey_);
    out += '}';
    return out;
}

QCoro::Task<> FileSignalStore::save() {
    // The text is a snapshot taken before the wait. A change made while the write is running is
    // not in it and needs another save().
    const QByteArray text = toJson();
    co_await vault_.writeEncryptedUtf8(file_, text);
}

QString FileSignalStore::identityKeyText() const {
    return b64(SignalProtocol::publicKeyOf(identityKeyPair_));
}

std::optional<QString> FileSignalStore::identityOf(const Address& address) const {
    const auto it = identities_.constFind(address.key());
    if (it == identities_.constEnd()) return std::nullopt;
    return *it;
}

void FileSignalStore::pin(const Address& address, const QByteArray& publicKey) {
    // Replaces an earlier pin of the same address. While a pin is set, isTrustedIdentity accepts
    // just this key for the address; unpin lifts that limit.
    pins_.insert(address.key(), publicKey);
}
void FileSignalStore::unpin(const Address& address) {
    pins_.remove(address.key());
}

std::optional<GroupSent> FileSignalStore::groupSent(const QString& chatId) const {
    const QJsonValue v = groupSentByChat_.value(chatId);
    if (!v.isObject()) return std::nullopt;
    GroupSent sent;
    // A missing "k" reads as 0, and missing "r" or "i" give empty sets, so a partial record is
    // still returned.
    sent.keyId = std::uint32_t(v.toObject().value(QLatin1String("k")).toInteger());
    for (const QJsonValue& r : v.toObject().value(QLatin1String("r")).toArray())
        sent.recipients.insert(r.toString());
    const QJsonObject identities = v.toObject().value(QLatin1String("i")).toObject();
    for (auto it = identities.begin(); it != identities.end(); ++it)
        sent.identities.insert(it.key(), it->toString());
    return sent;
}

void FileSignalStore::setGroupSent(const QString& chatId, const GroupSent& sent) {
    QStringList recipients(sent.recipients.begin(), sent.recipients.end());
    // A QSet has no fixed order; sorting makes the same members produce the same saved text.
    recipients.sort();
    QJsonObject identities;
    for (auto it = sent.identities.begin(); it != sent.identities.end(); ++it)
        identities.insert(it.key(), *it);
    // Replaces the whole record of the chat, so the caller must pass earlier recipients again to
    // keep them.
    groupSentByChat_.insert(chatId, QJsonObject{{QStringLiteral("k"), qint64(sent.keyId)},
                                                {QStringLiteral("r"), QJsonArray::fromStringList(recipients)},
                                                {QStringLiteral("i"), identities}});
}

void FileSignalStore::markShareDone(const QString& token) {
    // The set answers shareDone quickly and the list keeps the order for saving; both must change
    // together.
    if (sharesDoneSet_.contains(token)) return;
    sharesDoneSet_.insert(token);
    sharesDone_.append(token);
}

std::optional<QDateTime> FileSignalStore::changedAt(const Address& address) const {
    const auto it = identityChanges_.constFind(address.key());
    if (it == identityChanges_.constEnd()) return std::nullopt;
    QDateTime t = QDateTime::fromString(*it, Qt::ISODateWithMs);
    // Falls back to the form without milliseconds. Text that fits neither counts as no known
    // change.
    if (!t.isValid()) t = QDateTime::fromString(*it, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    return t;
}

bool FileSignalStore::saveIdentity(const Address& address, const QByteArray& publicKey) {
    if (publicKey.isEmpty()) return false;
    const QString text = b64(publicKey);
    const auto previous = identityOf(address);
    // Only a replaced key gets a time. First key A returns true without a time, A again returns
    // false, and then B returns true and records the moment. The next change overwrites that
    // moment.
    if (previous && *previous != text) {
        identityChanges_.insert(address.key(), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    }
    identities_.insert(address.key(), text);
    return !previous || *previous != text;
}

bool FileSignalStore::isTrustedIdentity(const Address& address, const QByteArray& publicKey) const {
    if (publicKey.isEmpty()) return false;
    const auto it = pins_.constFind(address.key());
    // Without a pin any non-empty key is accepted, even one that differs from the stored identity;
    // such a change shows up through saveIdentity and changedAt.
    if (it == pins_.constEnd()) return true;
    return *it == publicKey;
}

std::optional<QByteArray> FileSignalStore::loadPreKey(std::uint32_t id) const {
    // Ids are looked up as decimal text, so id 7 is held under "7"; storing, removing and testing
    // must use the same form.
    const auto it = prekeys_.constFind(QString::number(id));
    if (it == prekeys_.constEnd()) return std::nullopt;
    return unb64(*it);
}

void FileSignalStore::storePreKey(std::uint32_t id, const QByteArray& record) {
    prekeys_.insert(QString::number(id), b64(record));
}

QString FileSignalStore::missingPreKeyText(std::uint32_t id) const {
    // Builds the text only; raising the error is left to the caller.
    return QStringLiteral("Clave de un solo uso desconocida: ") + QString::number(id);
}

std::optional<QByteArray> FileSignalStore::loadSignedPreKey(std::uint32_t id) const {
    // Signed prekeys have a map of their own, so id 1 can exist here and among the one-time
    // prekeys without a clash.
    const auto it = signedPrekeys_.constFind(QString::number(id));
    if (it == signedPrekeys_.constEnd()) return std::nullopt;
    return unb64(*it);
}

void FileSignalStore::storeSignedPreKey(std::uint32_t id, const QByteArray& record) {
    signedPrekeys_.insert(QString::number(id), b64(record));
}

QString FileSignalStore::missingSignedPreKeyText(std::uint32_t id) const {
    return QStringLiteral("Clave firmada desconocida: ") + QString::number(id);
}

std::optional<QByteArray> FileSignalStore::loadSession(const Address& address) const {
    const auto it = sessions_.constFind(address.key());
    if (it == sessions_.constEnd()) return std::nullopt;
    // The caller gets a decoded copy; changes to it count only once storeSession puts it back.
    return unb64(*it);
}

void FileSignalStore::storeSession(const Address& address, const QByteArray& record) {
    // Signal session state moves on with the messages, so without a following save() the file
    // would keep an older state than the one already used.
    sessions_.insert(address.key(), b64(record));
}

bool FileSignalStore::containsSession(const Address& address) const {
    // Tests only that a record exists, not that it can be read.
    return sessions_.contains(address.key());
}

std::optional<QByteArray> FileSignalStore::loadSenderKey(const SenderKeyName& name) const {
    const auto it = senderKeys_.constFind(name.key());
    if (it == senderKeys_.constEnd()) return std::nullopt;
    return unb64(*it);
}

void FileSignalStore::storeSenderKey(const SenderKeyName& name, const QByteArray& record) {
    // Replaces the record held under the same name.
    senderKeys_.insert(name.key(), b64(record));
}
