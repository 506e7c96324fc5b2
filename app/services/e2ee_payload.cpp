// Sealing message payloads per chat kind and opening them again; one-to-one seals for calls.
#include <QJsonArray>
#include <QJsonDocument>

#include "app/models/chat_summary.h"
#include "app/models/message.h"
#include "app/services/e2ee_core.h"
#include "platform/async/clock.h"
#include "platform/async/detached.h"
#include "platform/backend/backend_client.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"
#include "platform/log/log_sink.h"

using signal_protocol::Address;
using signal_protocol::CipherMessage;
using signal_protocol::SignalProtocol;

namespace {
// Standard Base64 with padding; strictB64 is its inverse.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Unlike a plain fromBase64, this separates broken text from empty text: an empty string gives an
// empty array, not none, so callers that need content check for that themselves.
std::optional<QByteArray> strictB64(const QString& text) {
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

QByteArray bytesOf(const crypto::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

crypto::ByteView viewOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

// "<type>:<Base64>"; the type and the Signal message, or none when the text has another shape.
std::optional<CipherMessage> parsePairText(const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Refuses both a missing colon (-1) and an empty type (0).
    if (colon <= 0) return std::nullopt;
    bool ok = false;
    const int type = text.left(colon).toInt(&ok);
    if (!ok) return std::nullopt;
    const auto body = strictB64(text.mid(colon + 1));
    if (!body || body->isEmpty()) return std::nullopt;
    // Any number other than the prekey type is read as an ordinary session message, so an unknown
    // type is left to fail in decryption.
    return CipherMessage{
        type == SignalProtocol::kPreKeyType ? SignalProtocol::kPreKeyType : SignalProtocol::kSignalType,
        *body};
}

// The inverse of parsePairText: type 3 with the body bytes 0, 1, 2 becomes "3:AAEC".
QString pairText(const CipherMessage& message) {
    return QString::number(message.type) + QLatin1Char(':') + b64(message.body);
}

// A missing field reads as an empty string, which decodes to no bytes and is left to the public
// key check. The exception names the field that failed.
QByteArray requireKey(const QJsonObject& bundle, const char* field) {
    const auto key = strictB64(bundle.value(QLatin1String(field)).toString());
    if (!key || !SignalProtocol::isPublicKey(*key)) {
        throw std::runtime_error(std::string("Paquete de claves no válido: ") + field);
    }
    return *key;
}

signal_protocol::PreKeyBundle bundleOf(const QJsonObject& o) {
    signal_protocol::PreKeyBundle b;
    b.registrationId = std::uint32_t(o.value(QLatin1String("registration_id")).toInteger());
    b.identityKey = requireKey(o, "identity_key");
    b.signedPreKeyId = std::uint32_t(o.value(QLatin1String("signed_prekey_id")).toInteger());
    b.signedPreKey = requireKey(o, "signed_prekey");
    b.signedPreKeySignature =
        QByteArray::fromBase64(o.value(QLatin1String("signed_prekey_sig")).toString().toLatin1());
    // The one-time prekey is optional: when the field is not a string, the bundle is built from
    // the identity and signed prekeys alone.
    const QJsonValue prekey = o.value(QLatin1String("prekey"));
    if (prekey.isString() && !o.value(QLatin1String("prekey_id")).isNull()) {
        b.preKeyId = std::uint32_t(o.value(QLatin1String("prekey_id")).toInteger());
        b.preKey = requireKey(o, "prekey");
    }
    return b;
}

// The key id is widened to qint64 because an unsigned 32-bit id can exceed the range of int.
QJsonObject shareRow(const QString& chatId, const QString& me, const QString& member, std::uint32_t keyId,
                     const QString& cipher) {
    return {{QStringLiteral("chat_id"), chatId},
            {QStringLiteral("sender_id"), me},
            {QStringLiteral("recipient_id"), member},
            {QStringLiteral("key_id"), qint64(keyId)},
            {QStringLiteral("cipher"), cipher}};
}

QJsonObject claimArgs(const QString& userId) {
    return {{QStringLiteral("p_user"), userId}};
}

// One share exists per chat, sender, recipient and key id. Uploading the same combination again
// leaves the stored row as it was.
UpsertOptions shareConflict() {
    UpsertOptions o;
    o.onConflict = QStringLiteral("chat_id,sender_id,recipient_id,key_id");
    o.ignoreDuplicates = true;
    return o;
}
}  // namespace

// The chat kind picks the scheme: a self seal for saved notes, a sender key for groups and
// channels, and the pair session for the rest. The operation runs under the lock because
// encryption changes session state that other calls share.
QCoro::Task<QString> E2eeCore::encryptPayload(ChatSummary chat, QJsonObject payload) {
    auto op = [this, chat = std::move(chat), payload = std::move(payload)]() -> QCoro::Task<QString> {
        co_await ensureIdentity();
        const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
        switch (chat.kind()) {
            case ChatKind::saved:
                co_return co_await _selfEncrypt(bytes);
            case ChatKind::group:
            case ChatKind::channel:
                co_return co_await _groupEncrypt(chat, bytes);
            default:
                break;
        }
        const PairTarget target = co_await _cipherFor(chat, true);
        auto store = store_;
        // Encrypting moves the session forward in memory. It is saved before the text is handed
        // out, so a restart cannot go back and use the same message key for another message.
        const CipherMessage sealed = store->protocol().encrypt(target.address, bytes);
        co_await store->save();
        // The finished text has three parts, "s1:<type>:<Base64>", which is the shape _decrypt
        // splits again.
        co_return QStringLiteral("s1:") + pairText(sealed);
    };
    co_return co_await locked<QString>(std::move(op));
}

QCoro::Task<std::optional<QJsonObject>> E2eeCore::decryptPayload(ChatSummary chat, Message message) {
    const QString senderId = message.senderId();
    const std::optional<QString> cipher = message.cipher();
    const QString id = message.id();
    const std::optional<QDateTime> editedAt = message.editedAt();
    co_return co_await _decrypt(std::move(chat), senderId, cipher, id, editedAt);
}

QCoro::Task<std::optional<QJsonObject>> E2eeCore::_decrypt(ChatSummary chat, QString senderId,
                                                           std::optional<QString> cipher, QString cacheId,
                                                           std::optional<QDateTime> editedAt) {
    auto op = [this, chat = std::move(chat), senderId = std::move(senderId), cipher = std::move(cipher),
               cacheId = std::move(cacheId), editedAt]() -> QCoro::Task<std::optional<QJsonObject>> {
        // The cache comes first because a Signal message key is used once: a second decryption of
        // the same text would fail. The edit time takes part in the lookup, so an edited message
        // is not answered with the text kept for an earlier edit.
        if (auto hit = cache_.cached(DecryptedMessageCache::cacheKey(cacheId, editedAt))) co_return hit;
        if (!cipher || cipher->isEmpty()) co_return std::nullopt;
        const QString text = *cipher;
        // This branch stands before the test for own messages, since the self key can open what
        // this user sealed. It saves no store afterwards because _selfDecrypt changes none of its
        // state.
        if (text.startsWith(QLatin1String("l1:"))) {
            std::optional<QByteArray> plain;
            try {
                co_await ensureIdentity();
                plain = _selfDecrypt(text.mid(3));
                if (!plain) throw std::runtime_error("la etiqueta no coincide");
            } catch (...) {
                logLine(QStringLiteral("descifrar guardado: ") + errorMessage(std::current_exception()));
                co_return std::nullopt;
            }
            co_return co_await keep(*plain, cacheId, editedAt);
        }
        // Also tested before the sender, so a text with this mark is passed on even when it is the
        // user's own.
        if (text.startsWith(QLatin1String("d1:")))
            co_return co_await _openDeadLetter(senderId, text.mid(3), cacheId);
        // Own messages of the other schemes are known only from the cache.
        if (senderId == backend_.auth().userId()) co_return std::nullopt;
        if (text.startsWith(QLatin1String("g1:"))) {
            std::optional<QByteArray> plain;
            try {
                co_await ensureIdentity();
                plain = co_await _groupDecrypt(chat, senderId, text.mid(3));
            } catch (...) {
                logLine(QStringLiteral("descifrar grupo: ") + errorMessage(std::current_exception()));
                co_return std::nullopt;
            }
            // None here means the share was not available or the body was malformed. Nothing is
            // cached, so a later call tries again.
            if (!plain) co_return std::nullopt;
            // Cached before the store moves on, so a crash between the two cannot lose the message.
            auto kept = co_await keep(*plain, cacheId, editedAt);
            co_await store_->save();
            co_return kept;
        }
        // Base64 contains no colon, so a well-formed text splits into exactly three parts.
        const QStringList parts = text.split(QLatin1Char(':'));
        if (parts.size() != 3 || parts[0] != QLatin1String("s1")) co_return std::nullopt;
        std::optional<QByteArray> plain;
        bool preKey = false;
        try {
            co_await ensureIdentity();
            // Asks for the receiving side, which neither claims a bundle nor requires a session: a
            // prekey message brings what is needed to build one.
            const PairTarget target = co_await _cipherFor(chat, false);
            const auto message = parsePairText(parts[1] + QLatin1Char(':') + parts[2]);
            if (!message) co_return std::nullopt;
            // Remembered now, because publishing has to wait until the message is cached and the
            // store is saved.
            preKey = message->type == SignalProtocol::kPreKeyType;
            auto store = store_;
            plain = store->protocol().decrypt(target.address, *message);
            // A secret chat accepts only the identity it fixed, whatever the session holds now.
            if (target.pin && store->identityOf(target.address) != target.pin) {
                // Decryption has already moved the session on, so its state is saved even though
                // the plaintext is withheld.
                co_await store->save();
                co_return std::nullopt;
            }
        } catch (...) {
            co_return std::nullopt;
        }
        // If the plaintext is not a JSON object, keep gives none, but the store is still saved
        // because the message key is spent.
        auto kept = co_await keep(*plain, cacheId, editedAt);
        co_await store_->save();
        // A prekey message can use up one of the published one-time prekeys, so the keys are
        // published again without making the reader wait.
        if (preKey) publishQuietly();
        co_return kept;
    };
    co_return co_await locked<std::optional<QJsonObject>>(std::move(op));
}

// Writes the payload under the bare id and, for an edited message, also under the id with its edit
// time. The bare id therefore holds whichever version was kept last, while _decrypt finds an edit
// by its own key.
QCoro::Task<std::optional<QJsonObject>> E2eeCore::keep(QByteArray bytes, QString cacheId,
                                                       std::optional<QDateTime> editedAt) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // Returns before the cache is touched, so unreadable content does not replace an earlier
    // payload.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) co_return std::nullopt;
    const QJsonObject payload = doc.object();
    cache_.setPlain(cacheId, payload);
    if (editedAt) cache_.setPlain(DecryptedMessageCache::cacheKey(cacheId, editedAt), payload);
    co_await cache_.save();
    co_return payload;
}

void E2eeCore::publishQuietly() {
    // The lambda captures nothing and takes its state as parameters. Parameters live in the
    // coroutine's frame, while captures would go with the lambda object when this method returns.
    // The epoch is the one current at launch.
    auto run = [](std::shared_ptr<E2eeCore> self, quint64 epoch) -> QCoro::Task<> {
        try {
            co_await self->publish(epoch);
        } catch (...) {
            // A later start publishes again.
        }
    };
    launchDetached(run(shared_from_this(), epoch_));
}

// Only secret chats carry a pin in the returned target; for the others it is empty, and _decrypt
// then skips its identity check.
QCoro::Task<E2eeCore::PairTarget> E2eeCore::_cipherFor(const ChatSummary& chat, bool forSending) {
    co_await ensureIdentity();
    if (chat.kind() != ChatKind::secret) {
        if (!chat.otherUserId()) throw UserError(QString::fromUtf8(kNoRecipient));
        const QString other = *chat.otherUserId();
        const Address address = co_await _pairCipher(other, forSending);
        co_return PairTarget{address, std::nullopt};
    }
    co_return co_await _directCipher(chat, forSending);
}

// The secret chat's cipher: the session with the other member under the identity the chat fixed.
QCoro::Task<E2eeCore::PairTarget> E2eeCore::_directCipher(const ChatSummary& chat, bool forSending) {
    if (!canRead(chat)) throw UserError(QString::fromUtf8(kSecretElsewhere));
    const auto other = _otherOf(chat);
    if (!other) throw UserError(QString::fromUtf8(kNoRecipient));
    const QString pinned = chat.secretKeys().value(*other);
    const auto key = strictB64(pinned);
    // A recorded key that does not decode to a public key is treated like a changed one, so the
    // chat stops instead of going on without a pin.
    if (!key || !SignalProtocol::isPublicKey(*key)) throw UserError(QString::fromUtf8(kPinChanged));
    auto store = store_;
    const Address address{*other, 1};
    // Secret and ordinary chats with the same user share the address {user, 1}. The pin is
    // therefore set at each use here and taken off again in _pairCipher, for sending and receiving
    // alike.
    store->pin(address, *key);
    if (forSending) {
        if (!store->containsSession(address)) {
            const std::optional<QString> expected = pinned;
            // No refresh on mismatch: the chat fixed its key, so reading a newer published one
            // could not make the bundle acceptable.
            co_await claimBundle(*other, expected, false, kPinChanged);
        } else if (store->identityOf(address) != pinned) {
            // Checked at every message, not only when the session was built.
            throw UserError(QString::fromUtf8(kPinChanged));
        }
    }
    co_return PairTarget{address, pinned};
}

// Takes the first entry in the chat's key map that is not this user's, so it relies on a secret
// chat having two members. A map without another member gives none.
std::optional<QString> E2eeCore::_otherOf(const ChatSummary& chat) const {
    const QString me = backend_.auth().userId();
    for (auto it = chat.secretKeys().constBegin(); it != chat.secretKeys().constEnd(); ++it) {
        if (it.key() != me) return it.key();
    }
    return std::nullopt;
}

QCoro::Task<Address> E2eeCore::_pairCipher(QString userId, bool forSending) {
    // Anything other than true stops here, before the pins or sessions are touched.
    if (ownership.value() != true) throw UserError(QString::fromUtf8(kKeysElsewhere));
    auto store = store_;
    const Address address{userId, 1};
    // Removes a pin a secret chat may have left on this shared address; ordinary chats follow the
    // published identity instead.
    store->unpin(address);
    // Receiving skips this block, so it needs no network. When sending, a session held under K1
    // while the server publishes K2 is deleted, containsSession then fails, and a new session is
    // built from a bundle expected to carry K2.
    if (forSending) {
        const auto published = co_await _peerIdentity(userId);
        if (!published) throw UserError(QString::fromUtf8(kNotEncryptedYet));
        const auto known = store->identityOf(address);
        if (known && *known != *published) store->deleteSession(address);
        if (!store->containsSession(address)) co_await claimBundle(userId, published, true, kKeyChanged);
    }
    co_return address;
}

// Builds the session with the user from a claimed bundle. A bundle whose identity is not the one
// expected is refused: when the expected one came from the cache it is read once more first.
QCoro::Task<> E2eeCore::claimBundle(QString userId, std::optional<QString> expectedKey,
                                    bool refreshOnMismatch, const char* mismatchText) {
    const QJsonObject args = claimArgs(userId);
    const QJsonValue answer = co_await backend_.rpc(QStringLiteral("claim_prekey_bundle"), args);
    // An answer that is not an object means there is no bundle to build from, and the sender is
    // told the user has no encryption yet.
    if (!answer.isObject()) throw UserError(QString::fromUtf8(kNotEncryptedYet));
    const QJsonObject bundle = answer.toObject();
    const QString identity = bundle.value(QLatin1String("identity_key")).toString();
    if (expectedKey && identity != *expectedKey && refreshOnMismatch) {
        // The cached entry must go first, or _peerIdentity would return the same key again until
        // it expires.
        peerKeys_.remove(userId);
        expectedKey = co_await _peerIdentity(userId);
    }
    if (expectedKey && identity != *expectedKey) throw UserError(QString::fromUtf8(mismatchText));
    auto store = store_;
    // The session is saved at once, because the claimed bundle may hold a one-time prekey that
    // cannot be claimed again.
    store->protocol().processBundle(Address{userId, 1}, bundleOf(bundle));
    co_await store->save();
}

// Published identities are cached for kPeerKeySeconds, so a changed key can go unnoticed for that
// long unless a caller removes the entry first. An entry exactly that old is already read anew.
QCoro::Task<std::optional<QString>> E2eeCore::_peerIdentity(QString userId) {
    const QDateTime now = clock->now();
    const auto it = peerKeys_.constFind(userId);
    if (it != peerKeys_.constEnd() && it->second.secsTo(now) < kPeerKeySeconds) co_return it->first;
    const auto row = co_await backend_.from(QStringLiteral("signal_identities"))
                         .select(QStringLiteral("identity_key"))
                         .eq(QStringLiteral("user_id"), userId)
                         .maybeSingle();
    // A missing identity is not cached, so a user who publishes one later is found at the next
    // call.
    if (!row || !row->value(QLatin1String("identity_key")).isString()) co_return std::nullopt;
    const QString key = row->value(QLatin1String("identity_key")).toString();
    // The time was taken before the request, so a slow answer shortens the entry's life rather
    // than lengthening it.
    peerKeys_.insert(userId, {key, now});
    co_return key;
}

// Leaves the changed session unsaved: _groupEncrypt and sealForUser each save the store after
// calling it, and any new caller must do the same. The result has no "s1:" mark.
QCoro::Task<QString> E2eeCore::_pairEncrypt(QString userId, QByteArray bytes) {
    const Address address = co_await _pairCipher(userId, true);
    co_return pairText(store_->protocol().encrypt(address, bytes));
}

// Throws on malformed text where _decrypt would give none. The session change is not saved here;
// _groupDecrypt does that once the share has been processed.
QCoro::Task<QByteArray> E2eeCore::_pairDecrypt(QString userId, QString text) {
    const auto message = parsePairText(text);
    if (!message) throw std::runtime_error("Mensaje cifrado no válido");
    const Address address = co_await _pairCipher(userId, false);
    QByteArray plain = store_->protocol().decrypt(address, *message);
    if (message->type == SignalProtocol::kPreKeyType) publishQuietly();
    co_return plain;
}

// Sender keys are filed by chat and sender, with the same device number 1 as the pair sessions.
signal_protocol::SenderKeyName E2eeCore::_senderName(const QString& chatId, const QString& senderId) const {
    return {chatId, Address{senderId, 1}};
}

QCoro::Task<QSet<QString>> E2eeCore::_memberIds(QString chatId) {
    const QJsonArray rows = co_await backend_.from(QStringLiteral("chat_members"))
                                .select(QStringLiteral("user_id,status"))
                                .eq(QStringLiteral("chat_id"), chatId)
                                .execute();
    const QString me = myId();
    QSet<QString> out;
    for (const QJsonValue& r : rows) {
        const QString id = r[QLatin1String("user_id")].toString();
        // Every status except declined counts as a member, so such a person receives the sender
        // key. This user is left out because no share to oneself is needed.
        if (r[QLatin1String("status")].toString() != QLatin1String("declined") && id != me) out.insert(id);
    }
    co_return out;
}

QCoro::Task<QString> E2eeCore::_groupEncrypt(ChatSummary chat, QByteArray bytes) {
    if (ownership.value() != true) throw UserError(QString::fromUtf8(kKeysElsewhere));
    auto store = store_;
    const QString me = myId();
    const auto name = _senderName(chat.id(), me);
    // Read from the server at every send, since the comparison below depends on the current
    // membership.
    const QSet<QString> members = co_await _memberIds(chat.id());
    auto sent = store->groupSent(chat.id());
    if (sent) {
        // A departed member, or one now on other keys, must not read what follows: new sender key.
        bool renew = false;
        for (const QString& r : std::as_const(sent->recipients)) {
            if (!members.contains(r)) {
                renew = true;
                break;
            }
            const auto remembered = sent->identities.constFind(r);
            // An identity is remembered only if the store had one when the share was made; without
            // it there is nothing to compare, and the recipient stays.
            if (remembered == sent->identities.constEnd()) continue;
            const auto published = co_await _peerIdentity(r);
            // A recipient whose published identity is gone differs from the remembered one as
            // well, so that also renews the key.
            if (published != *remembered) {
                renew = true;
                break;
            }
        }
        if (renew) {
            // The empty record makes the next distribution message create a new sender key.
            // Dropping the sent record with it makes every current member due for a share.
            store->storeSenderKey(name, SignalProtocol::emptySenderKeyRecord());
            sent.reset();
        }
    }
    const QByteArray distribution = store->protocol().distributionMessage(name);
    const std::uint32_t keyId = SignalProtocol::distributionKeyId(distribution);
    // A record for another key says nothing about who holds this one. If it lists A and B for key
    // 7 and the current key is 9, it starts empty and A and B get shares again.
    if (!sent || sent->keyId != keyId) {
        sent = GroupSent{};
        sent->keyId = keyId;
    }
    QJsonArray batch;
    for (const QString& member : members) {
        // Members who already hold this key are skipped, so an ordinary send with no newcomers
        // uploads no shares.
        if (sent->recipients.contains(member)) continue;
        try {
            const QString share = co_await _pairEncrypt(member, distribution);
            batch.append(shareRow(chat.id(), me, member, keyId, share));
            // Recorded only after the share was sealed. A member whose sealing fails is logged and
            // left out, so the others still get the message and the next send tries that member
            // again.
            sent->recipients.insert(member);
            if (auto identity = store->identityOf(Address{member, 1}))
                sent->identities.insert(member, *identity);
        } catch (...) {
            logLine(QStringLiteral("clave de grupo para %1: %2")
                        .arg(member, errorMessage(std::current_exception())));
        }
    }
    if (!batch.isEmpty()) {
        const UpsertOptions options = shareConflict();
        // Uploaded before the message text is returned, so recipients can find their share when it
        // arrives. If the upload throws, the record below is not stored and those members remain
        // due.
        co_await backend_.from(QStringLiteral("group_key_shares")).upsert(batch, options).execute();
    }
    store->setGroupSent(chat.id(), *sent);
    const QByteArray sealed = store->protocol().groupEncrypt(name, bytes);
    // One save covers the sender key, the pair sessions moved by the shares and the record of
    // recipients.
    co_await store->save();
    co_return QStringLiteral("g1:") + b64(sealed);
}

QCoro::Task<std::optional<QByteArray>> E2eeCore::_groupDecrypt(ChatSummary chat, QString senderId,
                                                               QString body) {
    const auto message = strictB64(body);
    if (!message || message->isEmpty()) co_return std::nullopt;
    // The message names the sender key it was sealed with, which decides whether a share has to be
    // fetched.
    const std::uint32_t keyId = SignalProtocol::senderKeyMessageId(*message);
    auto store = store_;
    const auto name = _senderName(chat.id(), senderId);
    const auto record = store->loadSenderKey(name);
    // Holding some key from this sender is not enough: after a renewal the record may lack the one
    // this message uses.
    if (!record || !SignalProtocol::senderKeyRecordHas(*record, keyId)) {
        const QString token =
            chat.id() + QLatin1Char('|') + senderId + QLatin1Char('|') + QString::number(keyId);
        // A share is itself a pair message and opens only once. If it was processed and the key is
        // still absent, fetching it again could not help.
        if (store->shareDone(token)) co_return std::nullopt;
        const QString me = myId();
        const auto row = co_await backend_.from(QStringLiteral("group_key_shares"))
                             .select(QStringLiteral("cipher"))
                             .eq(QStringLiteral("chat_id"), chat.id())
                             .eq(QStringLiteral("sender_id"), senderId)
                             .eq(QStringLiteral("recipient_id"), me)
                             .eq(QStringLiteral("key_id"), qint64(keyId))
                             .maybeSingle();
        // The token stays unmarked, so a share that appears later is still picked up.
        if (!row) co_return std::nullopt;
        const QString share = row->value(QLatin1String("cipher")).toString();
        const QByteArray distribution = co_await _pairDecrypt(senderId, share);
        store->protocol().processDistribution(name, distribution);
        // Marked only after the distribution was processed; an exception before this leaves the
        // share open for another attempt.
        store->markShareDone(token);
        // Saved before the message itself is opened, so the new key survives even if groupDecrypt
        // fails. The change groupDecrypt makes is saved by _decrypt, after the plaintext is
        // cached.
        co_await store->save();
    }
    co_return store->protocol().groupDecrypt(name, *message);
}

QCoro::Task<QByteArray> E2eeCore::_selfKey() {
    auto store = store_;
    if (const auto text = store->selfKey()) {
        const auto key = strictB64(*text);
        // A stored key that does not decode to the right length is passed over, and a fresh one
        // takes its place below.
        if (key && key->size() == qsizetype(crypto::aead::kKeyBytes)) co_return *key;
    }
    const crypto::SecretBytes fresh = crypto::randomSecret(crypto::aead::kKeyBytes);
    const QByteArray key(reinterpret_cast<const char*>(fresh.data()), qsizetype(fresh.size()));
    store->setSelfKey(b64(key));
    // The key is stored before anything is sealed with it, or a crash could leave text whose key
    // was lost.
    co_await store->save();
    co_return key;
}

// May create the self key on first use, which is why it is a coroutine while _selfDecrypt is not.
QCoro::Task<QString> E2eeCore::_selfEncrypt(QByteArray bytes) {
    const QByteArray key = co_await _selfKey();
    co_return QStringLiteral("l1:") + b64(bytesOf(crypto::aead::seal(viewOf(key), viewOf(bytes))));
}

// Works only with a key already in the store. A missing store or key, broken Base64 and a failed
// tag all give none, without saying which.
std::optional<QByteArray> E2eeCore::_selfDecrypt(const QString& body) const {
    if (!store_ || !store_->selfKey()) return std::nullopt;
    const auto key = strictB64(*store_->selfKey());
    const auto box = strictB64(body);
    if (!key || !box) return std::nullopt;
    const auto plain = crypto::aead::open(viewOf(*key), viewOf(*box));
    if (!plain) return std::nullopt;
    return bytesOf(*plain);
}

QCoro::Task<QString> E2eeCore::sealForUser(QString userId, QByteArray bytes,
                                           std::optional<QString> expectedKey) {
    auto op = [this, userId = std::move(userId), bytes = std::move(bytes),
               expectedKey = std::move(expectedKey)]() -> QCoro::Task<QString> {
        co_await ensureIdentity();
        if (expectedKey) {
            // A user with no published identity also fails this comparison. The answer may come
            // from the cache, within its lifetime.
            const auto published = co_await _peerIdentity(userId);
            if (published != *expectedKey) throw UserError(QString::fromUtf8(kKeyChanged));
        }
        const QString sealed = co_await _pairEncrypt(userId, bytes);
        // Saves the session step that _pairEncrypt left in memory before the sealed text leaves.
        co_await store_->save();
        co_return sealed;
    };
    co_return co_await locked<QString>(std::move(op));
}

QCoro::Task<std::optional<QByteArray>> E2eeCore::openFromUser(QString userId, QString text,
                                                              std::optional<QString> expectedKey) {
    auto op = [this, userId = std::move(userId), text = std::move(text),
               expectedKey = std::move(expectedKey)]() -> QCoro::Task<std::optional<QByteArray>> {
        co_await ensureIdentity();
        // Answers none where sealForUser would throw through _pairCipher, so an incoming text does
        // not raise an error on a device without the keys.
        if (ownership.value() != true) co_return std::nullopt;
        auto store = store_;
        const Address address{userId, 1};
        std::optional<QByteArray> plain;
        bool preKey = false;
        try {
            std::optional<QString> key = expectedKey;
            if (!key) {
                // With no key given by the caller, the cached one is dropped so the identity is
                // read from the server before it is pinned.
                peerKeys_.remove(userId);
                key = co_await _peerIdentity(userId);
            }
            if (!key) throw std::runtime_error("sin identidad publicada");
            const auto pinned = strictB64(*key);
            if (!pinned || !SignalProtocol::isPublicKey(*pinned))
                throw std::runtime_error("identidad no válida");
            const auto message = parsePairText(text);
            if (!message) throw std::runtime_error("mensaje no válido");
            preKey = message->type == SignalProtocol::kPreKeyType;
            // The pin holds for this one decryption. Both the normal path and the catch remove it,
            // since the address is shared with ordinary chats.
            store->pin(address, *pinned);
            plain = store->protocol().decrypt(address, *message);
            store->unpin(address);
        } catch (...) {
            // Reached also when the failure came before the pin was set, so it clears whatever pin
            // the address had.
            store->unpin(address);
            logLine(QStringLiteral("clave de llamada de %1: %2")
                        .arg(userId, errorMessage(std::current_exception())));
            co_return std::nullopt;
        }
        // The plaintext is returned only after the session step is saved; a failed save therefore
        // reaches the caller as an exception, not as none.
        co_await store->save();
        if (preKey) publishQuietly();
        co_return plain;
    };
    co_return co_await locked<std::optional<QByteArray>>(std::move(op));
}
