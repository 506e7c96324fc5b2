/*
 * Brings up a user's encryption identity on this device and keeps its public half published.
 * ensureIdentity() leads to one detached start, which opens the key store and message cache,
 * compares the backend's identity row with the local key, and publishes when they match or no row
 * exists; takeOver() is the route by which this device replaces another's row. Waits can be
 * overtaken by clear(), so the steps carry the epoch they began under and compare it with epoch_
 * before they go on. Operations passed to locked() run one after another; the start itself runs
 * outside that queue.
 */
#include "app/services/e2ee_core.h"

#include <QDir>
#include <QJsonArray>

#include "app/models/chat_summary.h"
#include "app/services/local_vault.h"
#include "platform/async/clock.h"
#include "platform/async/detached.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"

using signal_protocol::SignalProtocol;

namespace {
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Built outside the coroutines: GCC 12 miscompiles braced lists inside them.
QJsonObject takeOverArgs(const FileSignalStore& store, const signal_protocol::SignedPreKeyPublic& signedKey,
                         const QJsonArray& prekeys) {
    return {{QStringLiteral("p_registration_id"), qint64(store.registrationId())},
            {QStringLiteral("p_identity_key"), store.identityKeyText()},
            {QStringLiteral("p_signed_prekey_id"), qint64(store.signedPrekeyId())},
            {QStringLiteral("p_signed_prekey"), b64(signedKey.publicKey)},
            {QStringLiteral("p_signed_prekey_sig"), b64(signedKey.signature)},
            {QStringLiteral("p_prekeys"), prekeys}};
}

QJsonObject identityRow(const FileSignalStore& store, const QString& me,
                        const signal_protocol::SignedPreKeyPublic& signedKey, int formatLevel) {
    return {{QStringLiteral("e2ee_v"), formatLevel},
            {QStringLiteral("user_id"), me},
            {QStringLiteral("registration_id"), qint64(store.registrationId())},
            {QStringLiteral("identity_key"), store.identityKeyText()},
            {QStringLiteral("signed_prekey_id"), qint64(store.signedPrekeyId())},
            {QStringLiteral("signed_prekey"), b64(signedKey.publicKey)},
            {QStringLiteral("signed_prekey_sig"), b64(signedKey.signature)},
            {QStringLiteral("updated_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
}

QJsonObject prekeyRow(const QString& me, const signal_protocol::PreKey& key, bool withUser) {
    QJsonObject row;
    if (withUser) row.insert(QStringLiteral("user_id"), me);
    row.insert(QStringLiteral("key_id"), qint64(key.id));
    row.insert(QStringLiteral("public_key"), b64(key.publicKey));
    return row;
}
}  // namespace

E2eeCore::E2eeCore(LocalVault& vault, BackendClient& backend, QString appSupportDir,
                   Observable<std::optional<bool>>* ownershipOut)
    : ownership(ownershipOut ? *ownershipOut
                             : *(ownOwnership_ = std::make_unique<Observable<std::optional<bool>>>())),
      clock(&Clock::system()),
      vault_(vault),
      backend_(backend),
      appSupportDir_(std::move(appSupportDir)),
      cache_(vault),
      chain_(std::make_shared<Completer<>>()) {
    // Completed at once, so the first locked() call has nothing to wait for.
    chain_->complete();
}

E2eeCore::~E2eeCore() = default;

QString E2eeCore::myId() const {
    const QString id = backend_.auth().userId();
    if (id.isEmpty()) throw UserError(QStringLiteral("No hay ninguna sesión iniciada"));
    return id;
}

QString E2eeCore::keyFolder(const QString& userId) const {
    return QDir(QDir(appSupportDir_).filePath(QStringLiteral("velkaro_signal"))).filePath(userId);
}

std::optional<QString> E2eeCore::myPublicKey() const {
    if (!store_) return std::nullopt;
    return store_->identityKeyText();
}

// clear() may run while a coroutine waits; checking after the wait keeps results for an earlier
// user out of the state of the next one.
void E2eeCore::ensureEpoch(quint64 epoch) const {
    if (epoch != epoch_) throw UserError(signedOutText());
}

QCoro::Task<> E2eeCore::ensureIdentity() {
    // Held here: a start that fails before its first wait has already cleared ready_.
    auto ready = ready_;
    if (!ready) {
        ready = std::make_shared<Completer<>>();
        ready_ = ready;
        launchDetached(runStart(ready, epoch_));
    }
    co_await ready->future();
}

QCoro::Task<> E2eeCore::runStart(std::shared_ptr<Completer<>> ready, quint64 epoch) {
    // The detached run may outlast its callers, so it holds the core alive. This requires the core
    // to be owned by a shared_ptr.
    auto self = shared_from_this();
    try {
        co_await start(epoch);
        ready->complete();
    } catch (...) {
        // The next call starts again; a newer start set after clear() stays.
        if (ready_ == ready) ready_.reset();
        ready->completeError(std::current_exception());
    }
}

QCoro::Task<> E2eeCore::start(quint64 epoch) {
    const QString me = myId();
    const QString folder = keyFolder(me);
    if (!QDir().mkpath(folder)) throw std::runtime_error("No se puede crear la carpeta de claves");
    co_await FileSignalStore::migrateLegacy(vault_, folder);
    co_await DecryptedMessageCache::migrateLegacy(vault_, folder);
    std::shared_ptr<FileSignalStore> store =
        co_await FileSignalStore::open(vault_, QDir(folder).filePath(QStringLiteral("store.bin")));
    // Checked before the store is installed: a start overtaken by clear() would otherwise put the
    // former user's keys back. store_ must be set before checkOwnership(), which compares through
    // myPublicKey().
    ensureEpoch(epoch);
    store_ = std::move(store);
    co_await cache_.load(folder);
    ensureEpoch(epoch);
    co_await checkOwnership(epoch);
}

QCoro::Task<> E2eeCore::checkOwnership(quint64 epoch) {
    const QString me = myId();
    const auto row = co_await backend_.from(QStringLiteral("signal_identities"))
                         .select(QStringLiteral("identity_key"))
                         .eq(QStringLiteral("user_id"), me)
                         .maybeSingle();
    ensureEpoch(epoch);
    // No row means no identity has been published yet, so this device claims the account. A row
    // with a different key belongs to another device and is left as it is.
    if (row && row->value(QStringLiteral("identity_key")).toString() != myPublicKey()) {
        ownership.set(false);
        co_return;
    }
    ownership.set(true);
    co_await publish(epoch);
}

QCoro::Task<> E2eeCore::publish(quint64 epoch) {
    // Unknown ownership (no value) stops here as well as false.
    if (ownership.value() != true) co_return;
    // A copy of the pointer: clear() may reset store_ during the waits below.
    auto store = store_;
    const QString me = myId();
    const auto record = store->loadSignedPreKey(store->signedPrekeyId());
    if (!record) throw UserError(store->missingSignedPreKeyText(store->signedPrekeyId()));
    const auto signedKey = SignalProtocol::signedPreKeyPublic(*record);
    const QString mine = store->identityKeyText();

    auto readRow = [this, me]() {
        return backend_.from(QStringLiteral("signal_identities"))
            .select(QStringLiteral("identity_key,signed_prekey_id,e2ee_v"))
            .eq(QStringLiteral("user_id"), me)
            .maybeSingle();
    };
    auto row = co_await readRow();
    ensureEpoch(epoch);
    // Only takeOver() replaces another device's identity.
    auto otherDevice = [&mine](const std::optional<QJsonObject>& r) {
        return r && r->value(QStringLiteral("identity_key")).toString() != mine;
    };
    if (otherDevice(row)) {
        ownership.set(false);
        co_return;
    }
    // With kFormatLevel 4, a row at level 3 or without e2ee_v (read as 0) is written again, and
    // one at 5 is left alone if the signed pre-key id matches.
    const bool current =
        row && row->value(QStringLiteral("signed_prekey_id")).toInteger() == store->signedPrekeyId() &&
        row->value(QStringLiteral("e2ee_v")).toInteger(0) >= kFormatLevel;
    if (!current) {
        const QJsonObject values = identityRow(*store, me, signedKey, kFormatLevel);
        // C++ allows no co_await inside a catch block, so the failure is noted there and handled
        // after it.
        bool refused = false;
        try {
            co_await backend_.from(QStringLiteral("signal_identities")).upsert(values).execute();
        } catch (const BackendError&) {
            refused = true;
        }
        if (refused) {
            // Another device may have published between the read and this write.
            const auto now = co_await readRow();
            ensureEpoch(epoch);
            if (otherDevice(now)) {
                ownership.set(false);
                co_return;
            }
            // Anything else: the write once more, its failure reaching the caller.
            co_await backend_.from(QStringLiteral("signal_identities")).upsert(values).execute();
        }
        ensureEpoch(epoch);
    }
    co_await topUpPrekeys(store, me, epoch);
}

QCoro::Task<> E2eeCore::topUpPrekeys(std::shared_ptr<FileSignalStore> store, QString me, quint64 epoch) {
    const QJsonArray rows = co_await backend_.from(QStringLiteral("signal_prekeys"))
                                .select(QStringLiteral("key_id"))
                                .eq(QStringLiteral("user_id"), me)
                                .execute();
    ensureEpoch(epoch);
    // 24 rows left bring 100 new ones, 25 bring none.
    if (rows.size() >= kPrekeyLow) co_return;
    const auto batch = SignalProtocol::generatePreKeys(store->nextPrekeyId(), kPrekeyBatch);
    QJsonArray inserts;
    for (const auto& key : batch) {
        store->storePreKey(key.id, key.record);
        inserts.append(prekeyRow(me, key, true));
    }
    store->setNextPrekeyId(store->nextPrekeyId() + kPrekeyBatch);
    // The private halves are saved before the public ones are published; otherwise a crash could
    // leave peers using keys this device cannot answer. If the insert fails, the advanced counter
    // means these ids are not handed out again.
    co_await store->save();
    ensureEpoch(epoch);
    co_await backend_.from(QStringLiteral("signal_prekeys")).insert(inserts).execute();
}

QCoro::Task<bool> E2eeCore::refreshOwnership() {
    // Outside the try block: a failed start reaches the caller, while a failed check afterwards
    // does not.
    co_await ensureIdentity();
    const quint64 epoch = epoch_;
    try {
        co_await locked<void>([this, epoch]() -> QCoro::Task<> { co_await checkOwnership(epoch); });
    } catch (...) {
        // The state known before stands.
    }
    co_return ownership.value() == true;
}

QCoro::Task<> E2eeCore::takeOver() {
    co_await ensureIdentity();
    const quint64 epoch = epoch_;
    co_await locked<void>([this, epoch]() -> QCoro::Task<> {
        auto store = store_;
        const QString me = myId();
        const auto record = store->loadSignedPreKey(store->signedPrekeyId());
        if (!record) throw UserError(store->missingSignedPreKeyText(store->signedPrekeyId()));
        const auto signedKey = SignalProtocol::signedPreKeyPublic(*record);
        const auto batch = SignalProtocol::generatePreKeys(store->nextPrekeyId(), kPrekeyBatch);
        QJsonArray prekeys;
        for (const auto& key : batch) {
            store->storePreKey(key.id, key.record);
            prekeys.append(prekeyRow(me, key, false));
        }
        store->setNextPrekeyId(store->nextPrekeyId() + kPrekeyBatch);
        // Saved first for the same reason as in topUpPrekeys(). A failed call leaves ownership as
        // it was, and the next attempt uses fresh ids: a counter at 1 has moved on to 101.
        co_await store->save();
        ensureEpoch(epoch);
        // One transaction: old pre-keys out, this identity in, the new batch in.
        const QJsonObject args = takeOverArgs(*store, signedKey, prekeys);
        co_await backend_.rpc(QStringLiteral("take_over_keys"), args);
        ensureEpoch(epoch);
        ownership.set(true);
    });
}

// The epoch moves and the rest follows without a wait, so resumed work sees both together. chain_
// stays: queued operations still get their turn and fail in locked() on the epoch. A start in
// progress keeps its own completer, so its waiters are still answered.
void E2eeCore::clear() {
    ++epoch_;
    store_.reset();
    cache_.forget();
    ready_.reset();
    peerKeys_.clear();
    deadTried_.clear();
    ownership.set(std::nullopt);
}

// Compares the key the chat recorded for this user with the local one, so a new identity on the
// device loses access to older secret chats. Before the store is open the answer is no.
bool E2eeCore::canRead(const ChatSummary& chat) const {
    const auto mine = myPublicKey();
    if (!mine) return false;
    const QString me = backend_.auth().userId();
    const auto it = chat.secretKeys().constFind(me);
    return it != chat.secretKeys().constEnd() && *it == *mine;
}

// Secret chats go by their recorded key and ignore ownership; other chats need this device to hold
// the account's active keys, and unknown ownership counts as no.
bool E2eeCore::canUse(const ChatSummary& chat) const {
    if (chat.kind() == ChatKind::secret) return canRead(chat);
    return chat.e2ee() && ownership.value() == true;
}

QCoro::Task<> E2eeCore::rememberSent(QString id, QJsonObject payload, std::optional<QDateTime> editedAt) {
    // An edit is kept under two keys, the bare id and the one with the edit time, so a lookup by
    // either finds the newest payload.
    cache_.setPlain(id, payload);
    if (editedAt) cache_.setPlain(DecryptedMessageCache::cacheKey(id, editedAt), payload);
    co_await cache_.save();
}
