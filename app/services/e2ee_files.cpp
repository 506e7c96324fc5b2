// Files and small values sealed with ChaCha20-Poly1305, outside the Signal sessions.
#include <QJsonDocument>

#include "app/services/e2ee_core.h"
#include "app/services/e2ee_service.h"
#include "platform/async/task.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"

namespace {

namespace aead = crypto::aead;

// The same mark _selfEncrypt puts before its Base64, so decryptForMe can tell a self seal and cut
// the mark off before _selfDecrypt, which takes the bare body.
const QString kSelfPrefix = QStringLiteral("l1:");

// The view borrows the array's memory, so the array must outlive it and stay unchanged meanwhile.
crypto::ByteView viewOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

QString keyText(const crypto::SecretBytes& key) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(key.data()), qsizetype(key.size())).toBase64());
}

// The Base64 key as 32 bytes; throws when it is anything else.
crypto::SecretBytes keyBytes(const QString& text) {
    // Malformed Base64 decodes to an empty array here, so bad text and a wrong length both end at
    // the size check below.
    QByteArray decoded = QByteArray::fromBase64(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    crypto::SecretBytes key(viewOf(decoded));
    // Cleared before the length check, so the decoded copy is wiped on the throwing path too.
    decoded.fill('\0');
    if (key.size() != aead::kKeyBytes) throw UserError(E2eeCore::fileDecryptFailedText());
    return key;
}

// Sealed where it lies, so a large file costs one buffer.
QByteArray seal(const crypto::SecretBytes& key, const QByteArray& plain) {
    // The layout is nonce, text, tag: 100 bytes of plaintext give kNonceBytes + 100 + kTagBytes.
    // The buffer may start uninitialized because the copy fills the middle and the two ends are
    // left to sealInPlace.
    QByteArray box(qsizetype(aead::kNonceBytes) + plain.size() + qsizetype(aead::kTagBytes),
                   Qt::Uninitialized);
    std::memcpy(box.data() + aead::kNonceBytes, plain.constData(), size_t(plain.size()));
    aead::sealInPlace(key.view(), {reinterpret_cast<std::uint8_t*>(box.data()), size_t(box.size())});
    return box;
}

std::optional<QByteArray> open(const crypto::SecretBytes& key, QByteArray box) {
    // A box of exactly the overhead passes and holds an empty plaintext; anything shorter cannot
    // contain both nonce and tag.
    if (box.size() < qsizetype(aead::kBoxOverhead)) return std::nullopt;
    // Decryption overwrites the buffer, and QByteArray shares its data between copies, so this box
    // gets its own bytes first.
    box.detach();
    const auto plain =
        aead::openInPlace(key.view(), {reinterpret_cast<std::uint8_t*>(box.data()), size_t(box.size())});
    if (!plain) return std::nullopt;
    return box.mid(qsizetype(aead::kNonceBytes), qsizetype(plain->size()));
}

QByteArray jsonBytes(const QJsonObject& value) {
    return QJsonDocument(value).toJson(QJsonDocument::Compact);
}

// Valid JSON that is not an object, such as an array, also gives none.
std::optional<QJsonObject> jsonObject(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace

// Each call draws a fresh key on the worker and returns it as Base64 beside the blob. Nothing is
// stored here, so a caller that loses the key cannot open the blob again.
QCoro::Task<E2eeCore::SealedFile> E2eeCore::encryptBytes(QByteArray plain) {
    auto work = [plain = std::move(plain)] {
        const crypto::SecretBytes key = crypto::randomSecret(aead::kKeyBytes);
        return SealedFile{seal(key, plain), keyText(key)};
    };
    co_return co_await async::onWorker(std::move(work));
}

QCoro::Task<QByteArray> E2eeCore::decryptBytes(QByteArray blob, QString key) {
    // Worker futures carry only Qt's own exceptions: a failure comes back as none.
    auto work = [blob = std::move(blob), key = std::move(key)]() -> std::optional<QByteArray> {
        try {
            // A malformed key throws inside keyBytes and a failed tag gives none; both reach the
            // caller as the same UserError below.
            return open(keyBytes(key), blob);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto plain = co_await async::onWorker(std::move(work));
    if (!plain) throw UserError(fileDecryptFailedText());
    co_return std::move(*plain);
}

QCoro::Task<QString> E2eeCore::newKey() {
    co_return keyText(crypto::randomSecret(aead::kKeyBytes));
}

// The result is plain Base64 with no scheme mark. A key that is not 32 bytes throws here, while
// openWithKey answers none for it.
QCoro::Task<QString> E2eeCore::sealWithKey(QJsonObject value, QString key) {
    co_return QString::fromLatin1(seal(keyBytes(key), jsonBytes(value)).toBase64());
}

QCoro::Task<std::optional<QJsonObject>> E2eeCore::openWithKey(QString sealed, QString key) {
    try {
        const QByteArray box =
            QByteArray::fromBase64(sealed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // An empty result from non-empty text means the Base64 was broken. Empty text goes on and
        // fails the minimum size check in open.
        if (box.isEmpty() && !sealed.isEmpty()) co_return std::nullopt;
        auto plain = open(keyBytes(key), box);
        if (!plain) co_return std::nullopt;
        co_return jsonObject(*plain);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Values for this device alone use the same self seal as the saved notes' payloads.
QCoro::Task<QString> E2eeCore::encryptForMe(QJsonObject value) {
    co_await ensureIdentity();
    auto self = shared_from_this();
    // The store is checked inside the operation, because it may have gone while this call waited
    // for the identity or the lock. The captured self keeps the core alive until the operation
    // ends.
    std::function<QCoro::Task<QString>()> operation = [self, value]() -> QCoro::Task<QString> {
        if (!self->store()) throw UserError(signedOutText());
        co_return co_await self->_selfEncrypt(jsonBytes(value));
    };
    co_return co_await locked<QString>(std::move(operation));
}

QCoro::Task<std::optional<QJsonObject>> E2eeCore::decryptForMe(std::optional<QString> text) {
    // Text that is missing or carries another mark is answered before any identity work starts.
    if (!text || !text->startsWith(kSelfPrefix)) co_return std::nullopt;
    try {
        co_await ensureIdentity();
        auto self = shared_from_this();
        const QString body = text->mid(kSelfPrefix.size());
        std::function<QCoro::Task<std::optional<QJsonObject>>()> operation =
            [self, body]() -> QCoro::Task<std::optional<QJsonObject>> {
            // Reading creates no self key, so a store without one gives none.
            const auto plain = self->_selfDecrypt(body);
            if (!plain) co_return std::nullopt;
            co_return jsonObject(*plain);
        };
        co_return co_await locked<std::optional<QJsonObject>>(std::move(operation));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Splits the core's result into a pair, blob first and key second.
QCoro::Task<std::pair<QByteArray, QString>> E2eeService::encryptBytes(QByteArray plain) {
    const E2eeCore::SealedFile sealed = co_await E2eeCore::encryptBytes(std::move(plain));
    co_return std::pair{sealed.blob, sealed.key};
}

QCoro::Task<QByteArray> E2eeService::decryptBytes(QByteArray blob, QString key) {
    return E2eeCore::decryptBytes(std::move(blob), std::move(key));
}

QCoro::Task<QString> E2eeService::newKey() {
    return E2eeCore::newKey();
}

QCoro::Task<QString> E2eeService::sealWithKey(QJsonObject value, QString key) {
    return E2eeCore::sealWithKey(std::move(value), std::move(key));
}

QCoro::Task<std::optional<QJsonObject>> E2eeService::openWithKey(QString sealed, QString key) {
    return E2eeCore::openWithKey(std::move(sealed), std::move(key));
}

QCoro::Task<QString> E2eeService::encryptForMe(QJsonObject value) {
    return core().encryptForMe(std::move(value));
}

QCoro::Task<std::optional<QJsonObject>> E2eeService::decryptForMe(std::optional<QString> text) {
    return core().decryptForMe(std::move(text));
}
