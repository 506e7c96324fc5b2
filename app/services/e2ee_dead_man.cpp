// Dead-man letters of E2eeService: sealed here for each recipient, stored and released by the
// backend, opened by the recipient with the key share the author sealed for them.
#include <QJsonArray>
#include <QStringDecoder>

#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "platform/backend/backend_client.h"
#include "platform/log/log_sink.h"

namespace {

// Two prefixes share the cache: "dml:" for letters written here, "dmk:" for released keys, so
// letter 7 can have an entry under both.
QString letterKey(const char* prefix, const QString& letterId) {
    return QLatin1String(prefix) + letterId;
}

// The letter key is the UTF-8 of its Base64 text; anything else is refused rather than repaired.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error instead of holding it over.
    // hasError() is read after the conversion to QString, which is where the decoding runs.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace

QCoro::Task<QJsonObject> E2eeCore::sealDeadManLetter(QString recipientId, QString text) {
    auto op = [this, recipientId = std::move(recipientId),
               text = std::move(text)]() -> QCoro::Task<QJsonObject> {
        // Waiting here inside the lock cannot deadlock, because the start does not take the lock
        // itself.
        co_await ensureIdentity();
        const QString key = co_await newKey();
        const QJsonObject letter{{QStringLiteral("t"), text}};
        const QString sealed = co_await sealWithKey(letter, key);
        const QByteArray keyBytes = key.toUtf8();
        const QString share = co_await _pairEncrypt(recipientId, keyBytes);
        // Pair encryption moves the session forward; it is saved before the share is handed out,
        // so a restart does not fall back to a state already used.
        co_await store_->save();
        co_return QJsonObject{{QStringLiteral("sealed"), sealed}, {QStringLiteral("key_share"), share}};
    };
    co_return co_await locked<QJsonObject>(std::move(op));
}

QCoro::Task<> E2eeCore::rememberDeadManLetter(QString letterId, QString text) {
    co_await ensureIdentity();
    const QJsonObject letter{{QStringLiteral("t"), text}};
    cache_.setPlain(letterKey("dml:", letterId), letter);
    co_await cache_.save();
}

QCoro::Task<> E2eeCore::syncDeadManKeys() {
    auto op = [this]() -> QCoro::Task<> {
        try {
            co_await _fetchDeadKeys();
        } catch (...) {
            logLine(QStringLiteral("claves del interruptor: ") + errorMessage(std::current_exception()));
        }
    };
    co_await locked<void>(std::move(op));
}

QCoro::Task<> E2eeCore::_fetchDeadKeys() {
    co_await ensureIdentity();
    const QString name = QStringLiteral("my_dead_man_keys");
    const QJsonObject noArgs;
    const QJsonValue answer = co_await backend_.rpc(name, noArgs);
    const QJsonArray rows = answer.toArray();
    int added = 0;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString letterId = row.value(QLatin1String("id")).toString();
        const QString author = row.value(QLatin1String("user_id")).toString();
        const QString share = row.value(QLatin1String("key_share")).toString();
        // A share opens once, as the session drops a message key after use, so a letter whose key
        // is cached must not be tried again.
        if (letterId.isEmpty() || cache_.cached(letterKey("dmk:", letterId))) continue;
        // Per row, so one damaged share does not keep the others from being opened.
        try {
            const QByteArray plain = co_await _pairDecrypt(author, share);
            const auto key = strictUtf8(plain);
            if (!key) throw std::runtime_error("la clave no es UTF-8");
            const QJsonObject entry{{QStringLiteral("k"), *key}, {QStringLiteral("from"), author}};
            cache_.setPlain(letterKey("dmk:", letterId), entry);
            ++added;
        } catch (...) {
            logLine(QStringLiteral("clave del interruptor ") + letterId + QStringLiteral(": ") +
                    errorMessage(std::current_exception()));
        }
    }
    if (added == 0) co_return;
    co_await store_->save();
    co_await cache_.save();
}

QCoro::Task<std::optional<QJsonObject>> E2eeCore::_openDeadLetter(QString senderId, QString body,
                                                                  QString cacheId) {
    // The body is letter id, colon, sealed letter, cut at the first colon: "a1:xy:z" gives "a1"
    // and "xy:z".
    const qsizetype colon = body.indexOf(QLatin1Char(':'));
    if (colon < 0) co_return std::nullopt;
    const QString letterId = body.left(colon);
    const QString sealed = body.mid(colon + 1);
    // The author reads his own letter from what he wrote.
    if (auto own = cache_.cached(letterKey("dml:", letterId))) co_return own;
    const QString keyEntry = letterKey("dmk:", letterId);
    if (!cache_.cached(keyEntry) && !deadTried_.contains(letterId)) {
        // Marked before the fetch, so a failed one counts too and repeated reads do not call the
        // backend for this letter again until clear(). syncDeadManKeys() can still bring the key
        // later.
        deadTried_.insert(letterId);
        try {
            // Called directly: this code already runs under the lock, and awaiting
            // syncDeadManKeys() would queue behind itself and wait for ever.
            co_await _fetchDeadKeys();
        } catch (...) {
            logLine(QStringLiteral("claves del interruptor: ") + errorMessage(std::current_exception()));
        }
    }
    const auto entry = cache_.cached(keyEntry);
    // Only the author's own release opens: a letter posted under another sender stays shut.
    if (!entry || entry->value(QLatin1String("from")).toString() != senderId) co_return std::nullopt;
    const QString key = entry->value(QLatin1String("k")).toString();
    const auto letter = co_await openWithKey(sealed, key);
    if (!letter) co_return std::nullopt;
    // The opened text goes under the message's own cache id, apart from the key entry.
    cache_.setPlain(cacheId, *letter);
    co_await cache_.save();
    co_return letter;
}

// For user u1 and key K the result is the prefix followed by "u1:K".
QString E2eeService::verificationCode(const QString& myId, const QString& identityKey) {
    return kVerifyPrefix + myId + QLatin1Char(':') + identityKey;
}

// This and the two methods below return the core's task as it is; the core's coroutines take their
// arguments by value, so nothing here needs to outlive the call.
QCoro::Task<QJsonObject> E2eeService::sealDeadManLetter(QString recipientId, QString text) {
    return core().sealDeadManLetter(std::move(recipientId), std::move(text));
}

QCoro::Task<> E2eeService::rememberDeadManLetter(QString letterId, QString text) {
    return core().rememberDeadManLetter(std::move(letterId), std::move(text));
}

QCoro::Task<> E2eeService::syncDeadManKeys() {
    return core().syncDeadManKeys();
}
