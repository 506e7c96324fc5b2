/*
 * Keeps texts in files sealed under one random master key, which lies in a JSON envelope under
 * DPAPI and, with a PIN, under a key derived from that PIN as well. open() or checkPin() brings
 * the key into memory and completes the gate on which sealed reads and writes wait. Blocking file
 * work runs on workers; writes, appends, log reads and deletes take turns per path. reset() raises
 * a shared generation number, which operations compare around their work so that nothing meant for
 * an erased key is reported as done.
 */
#include "app/services/local_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringEncoder>
#include <cstring>
#include <limits>

#include "app/services/dpapi.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/argon2id.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/files/durable_file.h"
#include "platform/prefs/atomic_file.h"
#include "platform/prefs/secure_store.h"

namespace {

using crypto::SecretBytes;
using crypto::aead::kBoxOverhead;
using crypto::aead::kNonceBytes;

const QString kEnvelopeName = QStringLiteral("velkaro_vault.json");
constexpr std::size_t kMasterKeyBytes = 32;
constexpr std::size_t kPinBoxBytes = kBoxOverhead + kMasterKeyBytes;  // 60
constexpr qint64 kLengthBytes = 4;
constexpr qint64 kMinRecord = qint64(kBoxOverhead);  // an empty text

QString resetText() {
    return QStringLiteral("La caja fuerte se ha reiniciado");
}

crypto::ByteView bytesOf(QByteArrayView b) {
    return {reinterpret_cast<const std::uint8_t*>(b.data()), static_cast<std::size_t>(b.size())};
}

std::span<std::uint8_t> mutableBytes(QByteArray& b, qsizetype from = 0, qsizetype length = -1) {
    // data() detaches a shared array, so work in place does not alter another holder's bytes. A
    // negative length means up to the end; otherwise the caller keeps `from` plus `length` within
    // the array.
    auto* data = reinterpret_cast<std::uint8_t*>(b.data());
    return {data + from, std::size_t(length < 0 ? b.size() - from : length)};
}

// Only for arrays this code alone holds: writing to a shared one would wipe a detached copy.
void wipe(QByteArray& b) {
    if (!b.isEmpty()) crypto::secureWipe(b.data(), static_cast<std::size_t>(b.size()));
    b.clear();
}

// The file's own name binds a sealed file to it.
QByteArray associatedData(const QString& path) {
    // Only the last part of the path counts: a sealed file moved to another folder under the same
    // name still opens, a renamed one does not.
    return QFileInfo(path).fileName().toUtf8();
}

std::optional<QString> strictUtf8(QByteArrayView bytes) {
    // With this flag a leading byte order mark stays in the text as a character, so a text that
    // began with one comes back unchanged.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Bad input is refused here instead of being returned with replacement characters.
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The plain bytes of an opened box as the caller's text type; nothing when they are not UTF-8.
template <typename Text>
std::optional<Text> textOf(QByteArrayView bytes) {
    if constexpr (std::is_same_v<Text, QString>) {
        return strictUtf8(bytes);
    } else {
        if (!QUtf8StringView(bytes.data(), bytes.size()).isValidUtf8()) return std::nullopt;
        // A real copy, because the callers wipe the buffer behind `bytes` right afterwards.
        return QByteArray(bytes.data(), bytes.size());
    }
}

QByteArray base64(const QByteArray& text) {
    // A stray character is an error instead of being skipped. Empty text still decodes to an empty
    // array, so callers check sizes themselves.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
    return *decoded;
}

QByteArray envelopeBlob(const QJsonObject& envelope) {
    return base64(envelope.value(QStringLiteral("key")).toString().toLatin1());
}

// A key sealed under another key: nonce ‖ cipher text ‖ tag.
QByteArray sealSecret(const SecretBytes& wrapKey, const SecretBytes& secret, const char* associated) {
    // A 32-byte key gives a box of 60 bytes. The secret is placed behind the room for the nonce
    // and encrypted there, so no further plain copy arises.
    QByteArray box(qsizetype(kBoxOverhead + secret.size()), Qt::Uninitialized);
    std::memcpy(box.data() + kNonceBytes, secret.data(), secret.size());
    crypto::aead::sealInPlace(wrapKey.view(), mutableBytes(box), crypto::view(associated));
    return box;
}

// Opens a sealed key where it lies in `box`; the plain bytes there are wiped again.
std::optional<SecretBytes> openSecret(crypto::ByteView key, std::span<std::uint8_t> box,
                                      const char* associated) {
    auto plain = crypto::aead::openInPlace(key, box, crypto::view(associated));
    if (!plain) return std::nullopt;
    SecretBytes secret(plain->data(), plain->size());
    crypto::secureWipe(plain->data(), plain->size());
    return secret;
}

// Worker results cross threads through QFuture, which copies: a shared holder of the one key.
std::shared_ptr<SecretBytes> deriveWrapKey(const QString& pin, const QByteArray& salt) {
    QByteArray password = pin.toUtf8();
    auto key =
        std::make_shared<SecretBytes>(crypto::argon2id::deriveSecretKey(bytesOf(password), bytesOf(salt)));
    wipe(password);
    return key;
}

// Runs blocking work on a worker; its failure text comes back as a UserError on this thread.
template <typename T>
struct Outcome {
    // Work must set `value` or a non-empty `error`: onWorkerOrThrow() reads the value unchecked
    // once the error is empty.
    std::optional<T> value;
    QString error;
};

template <typename T, typename F>
QCoro::Task<T> onWorkerOrThrow(F work) {
    // Failures travel as text in the outcome and are thrown only after the wait, in the coroutine
    // that asked for the work.
    auto task = async::onWorker(std::move(work));
    Outcome<T> outcome = co_await task;
    if (!outcome.error.isEmpty()) throw UserError(outcome.error);
    co_return std::move(*outcome.value);
}

QString fileError(const QString& what, const QString& path, const QString& reason) {
    return what + QStringLiteral(" ") + QFileInfo(path).fileName() + QStringLiteral(": ") + reason;
}

template <typename Text = QString>
struct Replay {
    QList<Text> texts;
    qint64 good = 0;  // bytes taken by the readable records
};

// Reads records until the first one that is cut short, too small or does not open. Records are
// opened in place, and their plain bytes wiped, inside `bytes`.
template <typename Text = QString>
Replay<Text> replay(const SecretBytes& key, QByteArray bytes, const QByteArray& associated) {
    Replay<Text> out;
    qint64 pos = 0;
    // The smallest record takes 4 + 28 = 32 bytes. In a 40-byte file that starts with one, `pos`
    // and `good` move to 32, and the remaining 8 bytes are tried as a next record.
    while (bytes.size() - pos >= kLengthBytes) {
        // Fetched again in each round, since mutableBytes() below may detach the array and move
        // its bytes.
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
        // The length is stored with its highest byte first: 00 00 01 2C reads as 300.
        const quint32 length = (quint32(data[pos]) << 24) | (quint32(data[pos + 1]) << 16) |
                               (quint32(data[pos + 2]) << 8) | quint32(data[pos + 3]);
        // A length of zero, left by an append that did not finish, stops here. The second test
        // keeps a damaged length from reaching past the end of the data.
        if (length < kMinRecord || bytes.size() - pos - kLengthBytes < qint64(length)) break;
        auto plain = crypto::aead::openInPlace(key.view(), mutableBytes(bytes, pos + kLengthBytes, length),
                                               bytesOf(associated));
        if (!plain) break;
        auto text = textOf<Text>(QByteArrayView(plain->data(), qsizetype(plain->size())));
        crypto::secureWipe(plain->data(), plain->size());
        // A record that opens but is not UTF-8 ends the log as well; `good` still points before
        // it.
        if (!text) break;
        out.texts << std::move(*text);
        pos += kLengthBytes + length;
        out.good = pos;
    }
    return out;
}

}  // namespace

// Emits nonce, cipher text and tag through `sink` piece by piece, the same layout that
// openInPlace() takes as one box. It returns false as soon as the sink refuses, and what was
// already emitted is then an incomplete box that the caller has to discard.
bool LocalVault::sealTextTo(const SecretBytes& key, QStringView text, QByteArrayView associated,
                            const std::function<bool(QByteArrayView)>& sink) {
    // Small enough that the scratch stays in cache and below the allocator's mmap threshold.
    constexpr qsizetype kPieceChars = 16 * 1024;
    constexpr qsizetype kAlign = qsizetype(crypto::aead::Sealer::kPieceAlignment);
    crypto::aead::Sealer sealer(key.view(), bytesOf(associated));
    const crypto::ByteView nonce = sealer.nonce();
    if (!sink(QByteArrayView(nonce.data(), qsizetype(nonce.size())))) return false;
    // Pieces never split a surrogate pair, so each is encoded on its own, as toUtf8() would.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    // Sized for this text: a piece-sized buffer freed at once would be trimmed off the heap every time.
    QByteArray scratch(encoder.requiredSpace(std::min(text.size(), kPieceChars)) + 2 * kAlign,
                       Qt::Uninitialized);
    // It stays below kAlign between rounds, and the spare room added to the scratch size covers
    // it.
    qsizetype held = 0;  // encoded bytes at the start of scratch that wait for a full block
    bool ok = true;
    for (qsizetype at = 0, chars = 0; ok && at < text.size(); at += chars) {
        chars = std::min(kPieceChars, text.size() - at);
        // If the 16384th character of a piece is the first half of a pair, the piece ends at 16383
        // and the pair opens the next one. A lone half at the very end of the text stays where it
        // is.
        if (at + chars < text.size() && text[at + chars - 1].isHighSurrogate()) --chars;
        const char* end = encoder.appendToBuffer(scratch.data() + held, text.mid(at, chars));
        const qsizetype encoded = end - scratch.data();
        // Only whole blocks are sealed before the last piece. If kAlign were 64, 100 encoded bytes
        // would give 64 to seal now and 36 to carry over.
        const qsizetype ready = encoded - encoded % kAlign;
        sealer.update(mutableBytes(scratch, 0, ready));
        ok = sink(QByteArrayView(scratch.constData(), ready));
        // The remainder is still plain text; it moves to the front, where the next piece is
        // encoded right behind it.
        held = encoded - ready;
        std::memmove(scratch.data(), scratch.constData() + ready, std::size_t(held));
    }
    if (ok) {
        // The one piece that may be shorter than a block, so it must come last; nothing may be
        // added to the sealer after it but finish().
        sealer.update(mutableBytes(scratch, 0, held));
        ok = sink(QByteArrayView(scratch.constData(), held));
        // The tail is cipher text now, so the wipe below has nothing to do even if the sink has
        // just refused it.
        held = 0;
    }
    // Unsealed text may still wait in the scratch when the sink gave up.
    if (held > 0) crypto::secureWipe(scratch.data(), std::size_t(held));
    if (!ok) return false;
    const auto tag = sealer.finish();
    return sink(QByteArrayView(tag.data(), qsizetype(tag.size())));
}

bool LocalVault::sealBytesTo(const SecretBytes& key, QByteArrayView plain, QByteArrayView associated,
                             const std::function<bool(QByteArrayView)>& sink) {
    // Copied into a cache-sized scratch and sealed there: the caller's bytes stay as they are.
    constexpr qsizetype kPiece = 16 * 1024;
    // Full pieces are whole blocks, so unlike sealTextTo() nothing is carried over. 40 000 bytes
    // go out as 16384, 16384 and 7232, and only the last piece may be uneven.
    static_assert(kPiece % qsizetype(crypto::aead::Sealer::kPieceAlignment) == 0);
    crypto::aead::Sealer sealer(key.view(), bytesOf(associated));
    const crypto::ByteView nonce = sealer.nonce();
    if (!sink(QByteArrayView(nonce.data(), qsizetype(nonce.size())))) return false;
    QByteArray scratch(std::min(plain.size(), kPiece), Qt::Uninitialized);
    for (qsizetype at = 0; at < plain.size(); at += kPiece) {
        const qsizetype n = std::min(kPiece, plain.size() - at);
        std::memcpy(scratch.data(), plain.data() + at, std::size_t(n));
        sealer.update(mutableBytes(scratch, 0, n));
        // The scratch holds cipher text only by now, so a refusal leaves nothing to wipe.
        if (!sink(QByteArrayView(scratch.constData(), n))) return false;
    }
    const auto tag = sealer.finish();
    return sink(QByteArrayView(tag.data(), qsizetype(tag.size())));
}

LocalVault& LocalVault::instance() {
    // Qt builds this folder from the organization and application names, so these must be set
    // before the first call.
    static LocalVault vault(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                            SecureStore::instance());
    return vault;
}

LocalVault::LocalVault(QString appSupportDir, SecureStore& secureStore)
    : appSupportDir_(std::move(appSupportDir)),
      secureStore_(secureStore),
      gate_(std::make_shared<Completer<>>()) {}

QString LocalVault::envelopeFile() const {
    return QDir(appSupportDir_).filePath(kEnvelopeName);
}

bool LocalVault::hasPin() const {
    // An envelope without a PIN may hold a null entry or lack it altogether. Before open() has
    // loaded an envelope the answer is false.
    return envelope_ && envelope_->contains(QStringLiteral("pin")) &&
           !envelope_->value(QStringLiteral("pin")).isNull();
}

QString LocalVault::osProtection() const {
    if (!envelope_) return QStringLiteral("none");
    const QJsonValue os = envelope_->value(QStringLiteral("os"));
    // Envelopes without an "os" entry state the protection through the boolean "dpapi". osUnwrap()
    // applies the same rule, and the two must agree.
    if (!os.isUndefined()) return os.toString();
    return envelope_->value(QStringLiteral("dpapi")).toBool() ? QStringLiteral("dpapi")
                                                              : QStringLiteral("none");
}

QCoro::Task<> LocalVault::open() {
    // Kept because reset() may swap gate_ during the wait below; a failure then goes to those who
    // waited on this opening.
    auto gate = gate_;
    const quint64 generation = generation_->load();
    try {
        envelopeFile_ = envelopeFile();
        QFile file(envelopeFile_);
        if (!file.exists()) {
            Key key = std::make_shared<const SecretBytes>(crypto::randomSecret(kMasterKeyBytes));
            // The envelope reaches the disk before the gate opens. Otherwise files could be sealed
            // under a key that is stored nowhere.
            auto writing = write(key, std::nullopt, generation);
            co_await writing;
            openGate(std::move(key));
            co_return;
        }
        if (!file.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("No se pudo leer el sobre de la caja fuerte: ") +
                            file.errorString());
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (!doc.isObject()) throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
        envelope_ = doc.object();

        const QString os = osProtection();
        if (os == QStringLiteral("none") || os == QStringLiteral("keystore")) {
            // The older forms are rewritten at once under DPAPI; key and sealed files stay the same.
            const QJsonObject old = *envelope_;
            // Only the outer layer is exchanged. With a PIN set, `raw` is the box sealed under the
            // PIN key and not the master key, so no PIN is needed here.
            const SecretBytes raw = osUnwrap(old, envelopeBlob(old));
            QJsonObject current{{QStringLiteral("v"), 2},
                                {QStringLiteral("os"), QStringLiteral("dpapi")},
                                {QStringLiteral("pin"), old.value(QStringLiteral("pin"))},
                                {QStringLiteral("key"), QString::fromLatin1(Dpapi::protect(raw).toBase64())}};
            if (!old.contains(QStringLiteral("pin"))) current.insert(QStringLiteral("pin"), QJsonValue::Null);
            QString error;
            if (!writeFileAtomically(envelopeFile_, QJsonDocument(current).toJson(QJsonDocument::Compact),
                                     &error))
                throw UserError(QStringLiteral("No se pudo guardar el sobre de la caja fuerte: ") + error);
            envelope_ = current;
        }
        // With a PIN the gate stays shut, and waiting operations go on only once checkPin()
        // succeeds.
        if (!hasPin()) unwrap();
    } catch (...) {
        // Nothing may wait for a vault that cannot open.
        gate->completeError(std::current_exception());
        throw;
    }
}

void LocalVault::unwrap() {
    SecretBytes key = osUnwrap(*envelope_, envelopeBlob(*envelope_));
    // Without a PIN the outer layer must yield exactly the 32 bytes of the master key; an empty or
    // shortened entry is refused here.
    if (key.size() != kMasterKeyBytes)
        throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
    openGate(std::make_shared<const SecretBytes>(std::move(key)));
}

void LocalVault::openGate(Key key) {
    // Set before the gate completes, since the waiters look for the key as soon as they resume.
    masterKey_ = std::move(key);
    gate_->complete();
}

// Removes the operating system's layer only. The result is the master key for an envelope without
// a PIN, and the 60-byte box for one with a PIN, so each caller checks the size it expects.
SecretBytes LocalVault::osUnwrap(const QJsonObject& envelope, QByteArray blob) const {
    const QJsonValue os = envelope.value(QStringLiteral("os"));
    const QString protection = !os.isUndefined()                                  ? os.toString()
                               : envelope.value(QStringLiteral("dpapi")).toBool() ? QStringLiteral("dpapi")
                                                                                  : QStringLiteral("none");
    if (protection == QStringLiteral("dpapi")) return Dpapi::unprotectSecret(blob);
    if (protection == QStringLiteral("keystore")) {
        const auto stored = secureStore_.read(QString::fromLatin1(kKeystoreKeyName));
        if (!stored) throw UserError(QStringLiteral("La clave del llavero del sistema ha desaparecido"));
        QByteArray osKey = base64(stored->toLatin1());
        // A stored key of the wrong length takes the same path as one that does not open the box,
        // and its bytes are wiped before either error is thrown.
        auto opened = osKey.size() == qsizetype(crypto::aead::kKeyBytes)
                          ? openSecret(bytesOf(osKey), mutableBytes(blob), kKeystoreLabel)
                          : std::nullopt;
        wipe(osKey);
        if (!opened)
            throw UserError(QStringLiteral("La clave del llavero del sistema no abre la caja fuerte"));
        return std::move(*opened);
    }
    // The oldest form kept the key in the clear.
    SecretBytes key(bytesOf(blob));
    wipe(blob);
    return key;
}

// Builds and saves a new envelope around the same master key. Files sealed earlier stay readable,
// because changing the PIN changes only how the key is wrapped.
QCoro::Task<> LocalVault::write(Key key, std::optional<QString> pin, quint64 generation) {
    QByteArray protectedKey;
    QJsonValue pinEntry = QJsonValue::Null;
    if (pin) {
        const QByteArray salt = [] {
            // A fresh salt for each write, so setting the same PIN twice gives different wrapping
            // keys.
            const crypto::Bytes b = crypto::randomBytes(crypto::argon2id::kSaltBytes);
            return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
        }();
        auto derive = [pin = *pin, salt] { return deriveWrapKey(pin, salt); };
        auto deriving = async::onWorker(std::move(derive));
        const std::shared_ptr<SecretBytes> wrapKey = co_await deriving;
        // Two layers: the key is sealed under the PIN key first and that box then goes under
        // DPAPI. checkPin() takes them off in reverse order.
        protectedKey = Dpapi::protect(sealSecret(*wrapKey, *key, kPinLabel));
        wrapKey->wipe();
        pinEntry = QJsonObject{{QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())}};
    } else {
        protectedKey = Dpapi::protect(*key);
    }
    key.reset();
    // A reset during the derivation erased this key: its envelope must not replace the next one.
    if (generation != generation_->load()) throw UserError(resetText());
    const QJsonObject envelope{{QStringLiteral("v"), 2},
                               {QStringLiteral("os"), QStringLiteral("dpapi")},
                               {QStringLiteral("pin"), pinEntry},
                               {QStringLiteral("key"), QString::fromLatin1(protectedKey.toBase64())}};
    QString error;
    if (!writeFileAtomically(envelopeFile_, QJsonDocument(envelope).toJson(QJsonDocument::Compact), &error))
        throw UserError(QStringLiteral("No se pudo guardar el sobre de la caja fuerte: ") + error);
    // Replaced only once the file is saved: after a failed write, hasPin() still answers for the
    // envelope on disk.
    envelope_ = envelope;
}

QCoro::Task<bool> LocalVault::verifyPin(QString pin) {
    try {
        auto checking = checkPin(std::move(pin));
        co_return co_await checking;
    } catch (...) {
        // Failures such as a damaged envelope also count as "false" here; checkPin() lets them
        // through to the caller.
        co_return false;
    }
}

QCoro::Task<bool> LocalVault::checkPin(QString pin) {
    if (!hasPin()) co_return false;
    {
        // Serves as the vault's identity: reset() installs a new gate, so a changed pointer after
        // the wait means that this PIN belongs to an erased vault.
        const auto gate = gate_;
        const QJsonObject envelope = *envelope_;
        SecretBytes box = osUnwrap(envelope, envelopeBlob(envelope));
        const QByteArray salt = base64(envelope.value(QStringLiteral("pin"))
                                           .toObject()
                                           .value(QStringLiteral("salt"))
                                           .toString()
                                           .toLatin1());
        // Checked before the slow derivation. A box of any other size than 28 + 32 = 60 bytes is
        // reported as damage rather than as a wrong PIN.
        if (box.size() != kPinBoxBytes || salt.size() != qsizetype(crypto::argon2id::kSaltBytes))
            throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
        auto derive = [pin, salt] { return deriveWrapKey(pin, salt); };
        auto deriving = async::onWorker(std::move(derive));
        const std::shared_ptr<SecretBytes> wrapKey = co_await deriving;
        // No PIN or hash of it is stored to compare with. A wrong PIN derives a different key,
        // under which the box does not authenticate.
        auto key = openSecret(wrapKey->view(), box.span(), kPinLabel);
        wrapKey->wipe();
        // A reset while the PIN was being checked leaves a different vault behind.
        if (!key || gate != gate_) co_return false;
        // After a later re-lock the key is already here and stays as it is.
        if (!masterKey_) openGate(std::make_shared<const SecretBytes>(std::move(*key)));
        co_return true;
    }
}

// Needs an open vault and waits for one. An empty optional removes the PIN and leaves the key
// under DPAPI alone.
QCoro::Task<> LocalVault::setPin(std::optional<QString> pin) {
    auto waiting = waitUntilOpen();
    const quint64 generation = co_await waiting;
    auto writing = write(keyFor(generation), std::move(pin), generation);
    co_await writing;
}

void LocalVault::reset() {
    // Workers check the generation before they write, so it changes before the key goes. A running
    // worker keeps the key until it returns; the last holder wipes it.
    generation_->fetch_add(1);
    // Drops the vault's own share only. The envelope file is not touched here, and the vault stays
    // shut until open() runs again.
    masterKey_.reset();
    envelope_.reset();
    // What was readable under the old key is damage under the next one.
    logs_.clear();
    // Anything still waiting was meant for the old key; it must not land under the new one.
    gate_->completeError(std::make_exception_ptr(UserError(resetText())));
    // Replaced after the old one has failed, so earlier waiters get the error while later calls
    // wait for the next opening.
    gate_ = std::make_shared<Completer<>>();
}

QCoro::Task<quint64> LocalVault::waitUntilOpen() {
    auto gate = gate_;
    const quint64 generation = generation_->load();
    auto opened = gate->future();
    co_await opened;
    // A gate that opened is not enough: a reset may come between its completion and this line. The
    // returned generation is what callers compare later; work begun at 3 is refused once a reset
    // has made it 4.
    if (!masterKey_ || gate != gate_ || generation != generation_->load()) throw UserError(resetText());
    co_return generation;
}

LocalVault::Key LocalVault::keyFor(quint64 generation) const {
    if (!masterKey_ || generation != generation_->load()) throw UserError(resetText());
    // The caller gets a share of its own, so a worker can finish with the key even after reset()
    // has dropped the vault's.
    return masterKey_;
}

QCoro::Task<> LocalVault::serial(QString path, std::function<QCoro::Task<>()> operation) {
    const std::shared_ptr<Completer<>> previous = queue_.value(path);
    auto mine = std::make_shared<Completer<>>();
    // Entered before the first wait, so turns follow the order of calls: with A, B and C, B waits
    // for A, and C finds B's completer and waits for that.
    queue_.insert(path, mine);
    if (previous) {
        auto before = previous->future();
        co_await before;
    }
    std::exception_ptr error;
    try {
        auto running = operation();
        co_await running;
    } catch (...) {
        // Held back until the turn is released. A failed operation reaches its own caller but
        // neither blocks nor fails the next one in the queue.
        error = std::current_exception();
    }
    mine->complete();
    // Removed only while it is still the last entry. Taking out a successor's would let the next
    // caller run beside it.
    if (queue_.value(path) == mine) queue_.remove(path);
    if (error) std::rethrow_exception(error);
}

// Reads a file that holds one sealed box. A missing file gives an empty optional, while a short,
// unreadable or non-text file is an error. It takes no turn in the path's queue.
template <typename Text>
QCoro::Task<std::optional<Text>> LocalVault::readAs(QString path) {
    auto waiting = waitUntilOpen();
    const Key key = keyFor(co_await waiting);
    auto read = [key, path]() -> Outcome<std::optional<Text>> {
        QFile file(path);
        if (!file.exists()) return {std::optional<Text>(), {}};
        if (!file.open(QIODevice::ReadOnly)) return {{}, QStringLiteral("No se pudo leer ") + path};
        QByteArray box = file.readAll();
        const QString name = QFileInfo(path).fileName();
        if (box.size() < qsizetype(kBoxOverhead))
            return {{}, QStringLiteral("El archivo cifrado es demasiado corto: ") + name};
        auto plain = crypto::aead::openInPlace(key->view(), mutableBytes(box), bytesOf(associatedData(path)));
        if (!plain) return {{}, QStringLiteral("El archivo cifrado no se pudo abrir: ") + name};
        auto text = textOf<Text>(QByteArrayView(plain->data(), qsizetype(plain->size())));
        crypto::secureWipe(plain->data(), plain->size());
        if (!text) return {{}, QStringLiteral("El archivo cifrado no es texto UTF-8: ") + name};
        return {std::optional<Text>(std::move(*text)), {}};
    };
    auto reading = onWorkerOrThrow<std::optional<Text>>(std::move(read));
    co_return co_await reading;
}

QCoro::Task<std::optional<QString>> LocalVault::readEncrypted(QString path) {
    return readAs<QString>(std::move(path));
}

QCoro::Task<std::optional<QByteArray>> LocalVault::readEncryptedUtf8(QString path) {
    return readAs<QByteArray>(std::move(path));
}

LocalVault::Sealing LocalVault::sealingOf(QString text) {
    // The text travels inside the returned function, so writeSealed() and appendSealed() need not
    // know its type; the overload picks the matching sealer.
    return [text = std::move(text)](const SecretBytes& key, QByteArrayView associated, const Sink& sink) {
        return sealTextTo(key, text, associated, sink);
    };
}

LocalVault::Sealing LocalVault::sealingOf(QByteArray text) {
    return [text = std::move(text)](const SecretBytes& key, QByteArrayView associated, const Sink& sink) {
        return sealBytesTo(key, text, associated, sink);
    };
}

QCoro::Task<> LocalVault::writeEncrypted(QString path, QString text) {
    return writeSealed(std::move(path), sealingOf(std::move(text)));
}

QCoro::Task<> LocalVault::writeEncryptedUtf8(QString path, QByteArray text) {
    return writeSealed(std::move(path), sealingOf(std::move(text)));
}

QCoro::Task<> LocalVault::writeSealed(QString path, Sealing seal) {
    auto waiting = waitUntilOpen();
    const quint64 generation = co_await waiting;
    // Sealing runs inside the path's turn so that writes land in the order they were issued.
    std::function<QCoro::Task<>()> operation = [this, generation, path, seal]() -> QCoro::Task<> {
        // Asked for when the turn comes: if a reset happened while this write was queued, it ends
        // here with the reset error.
        const Key key = keyFor(generation);
        // Each write has its own temporary name; with the counter at 3, "a.json" uses
        // "a.json.3.tmp".
        const QString temp = path + QStringLiteral(".%1.tmp").arg(++tempCounter_);
        // The worker gets shares of the key and the counter instead of the vault itself, so it
        // does not touch members from another thread.
        auto store = [key, current = generation_, generation, path, temp, seal]() -> Outcome<bool> {
            // Sealed straight into the temporary file; the reset check comes before it replaces the target.
            auto fill = [&](const FileWriter& write) {
                // Bound to the target's name and not the temporary one, since the file is later
                // opened under the target's.
                return seal(*key, associatedData(path), write) && current->load() == generation;
            };
            QString error;
            if (!writeFileAtomically(path, fill, temp, &error))
                return {{},
                        current->load() != generation
                            ? resetText()
                            : fileError(QStringLiteral("No se pudo guardar"), path, error)};
            return {true, {}};
        };
        auto storing = onWorkerOrThrow<bool>(std::move(store));
        co_await storing;
        // A reset can still come after the worker's last check, and the caller must not be told
        // that the text is stored.
        if (generation != generation_->load()) throw UserError(resetText());
        // Replacing the whole file makes the remembered log positions for this path wrong.
        logs_.remove(path);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

QCoro::Task<> LocalVault::appendEncrypted(QString path, QString text) {
    return appendSealed(std::move(path), sealingOf(std::move(text)));
}

QCoro::Task<> LocalVault::appendEncryptedUtf8(QString path, QByteArray text) {
    return appendSealed(std::move(path), sealingOf(std::move(text)));
}

QCoro::Task<> LocalVault::appendSealed(QString path, Sealing seal) {
    auto waiting = waitUntilOpen();
    const quint64 generation = co_await waiting;
    std::function<QCoro::Task<>()> operation = [this, generation, path, seal]() -> QCoro::Task<> {
        const Key key = keyFor(generation);
        const std::optional<LogState> known =
            logs_.contains(path) ? std::optional<LogState>(logs_.value(path)) : std::nullopt;
        // Forgotten before the work starts and set again only on success. After a failed append
        // the next one therefore scans the file afresh.
        logs_.remove(path);
        auto append = [key, current = generation_, generation, path, seal, known]() -> Outcome<LogState> {
            files::DurableFile file;
            if (!file.open(path, files::DurableFile::Mode::Update))
                return {{}, fileError(QStringLiteral("No se pudo abrir"), path, file.errorString())};
            const qint64 size = file.size();
            if (size < 0)
                return {{}, fileError(QStringLiteral("No se pudo abrir"), path, file.errorString())};
            qint64 good = size;
            if (!known || known->size != size) {
                // Unknown or changed since last seen: find where the readable records end, so that a
                // damaged tail is cut off instead of hiding every later record behind it.
                QFile reader(path);
                if (reader.open(QIODevice::ReadOnly))
                    good = replay(*key, reader.readAll(), associatedData(path)).good;
            } else {
                // The size still matches, so the scan is spared. With size 96 and good 64, the new
                // record starts at 64 and the 32 unreadable bytes are cut off first.
                good = known->good;
            }
            // Tested before the first change to the file, so an append overtaken by a reset up to
            // here leaves it as it was.
            if (current->load() != generation) return {{}, resetText()};
            if (good < size && !file.truncate(good))
                return {{}, fileError(QStringLiteral("No se pudo recortar"), path, file.errorString())};
            // The box is sealed straight into the file behind a zero length, which is written last: a
            // record cut short anywhere reads as the end of the log.
            char prefix[kLengthBytes] = {};
            qint64 sealed = 0;
            auto sink = [&](QByteArrayView piece) {
                // Counts nonce, cipher text and tag. Five bytes of text make 33, so the prefix
                // becomes 00 00 00 21 and the record ends 37 bytes after `good`.
                sealed += piece.size();
                return file.write(piece);
            };
            bool ok = file.seek(good) && file.write(QByteArrayView(prefix, kLengthBytes)) &&
                      seal(*key, associatedData(path), sink);
            // The prefix has four bytes, and a larger count would be cut to a wrong length. The
            // zero length stays in the file, so readers stop before this record.
            if (ok && sealed > qint64(std::numeric_limits<quint32>::max()))
                return {{},
                        fileError(QStringLiteral("No se pudo añadir a"), path,
                                  QStringLiteral("registro demasiado grande"))};
            const auto n = static_cast<quint32>(sealed);
            prefix[0] = char(n >> 24);
            prefix[1] = char(n >> 16);
            prefix[2] = char(n >> 8);
            prefix[3] = char(n);
            ok = ok && file.seek(good) && file.write(QByteArrayView(prefix, kLengthBytes)) && file.sync();
            if (!ok) return {{}, fileError(QStringLiteral("No se pudo añadir a"), path, file.errorString())};
            const qint64 end = good + kLengthBytes + sealed;
            // The file now ends with this record, so its size and its readable length are equal.
            return {LogState{end, end}, {}};
        };
        auto appending = onWorkerOrThrow<LogState>(std::move(append));
        const LogState state = co_await appending;
        // A reset while it ran forgot every log position: this one belongs to the erased key.
        if (generation != generation_->load()) throw UserError(resetText());
        logs_.insert(path, state);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

QCoro::Task<QStringList> LocalVault::readAppended(QString path) {
    return readAppendedAs<QString>(std::move(path));
}

QCoro::Task<QList<QByteArray>> LocalVault::readAppendedUtf8(QString path) {
    return readAppendedAs<QByteArray>(std::move(path));
}

template <typename Text>
QCoro::Task<QList<Text>> LocalVault::readAppendedAs(QString path) {
    auto waiting = waitUntilOpen();
    const quint64 generation = co_await waiting;
    // Shared with the queued operation, which returns nothing itself; it is filled before serial()
    // completes.
    auto result = std::make_shared<QList<Text>>();
    std::function<QCoro::Task<>()> operation = [this, generation, path, result]() -> QCoro::Task<> {
        const Key key = keyFor(generation);
        auto read = [key, path]() -> Outcome<std::pair<Replay<Text>, qint64>> {
            QFile file(path);
            // A log not yet written reads as an empty list, with both positions at 0.
            if (!file.exists()) return {std::pair<Replay<Text>, qint64>(), {}};
            if (!file.open(QIODevice::ReadOnly)) return {{}, QStringLiteral("No se pudo leer ") + path};
            QByteArray bytes = file.readAll();
            // Taken before the array is moved into replay(), which consumes it.
            const qint64 size = bytes.size();
            return {std::pair(replay<Text>(*key, std::move(bytes), associatedData(path)), size), {}};
        };
        auto reading = onWorkerOrThrow<std::pair<Replay<Text>, qint64>>(std::move(read));
        auto [log, size] = co_await reading;
        if (generation != generation_->load()) throw UserError(resetText());
        // Remembers a damaged tail too: 100 bytes with 64 readable are kept as such, and the next
        // append cuts there without another scan. The caller gets the readable records and no
        // error.
        logs_.insert(path, LogState{size, log.good});
        *result = std::move(log.texts);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
    co_return std::move(*result);
}

// Needs no key and so works on a vault that is shut. It still takes its turn, which puts it behind
// operations already queued for the path; a missing file counts as deleted.
QCoro::Task<> LocalVault::deleteFile(QString path) {
    std::function<QCoro::Task<>()> operation = [this, path]() -> QCoro::Task<> {
        auto remove = [path]() -> Outcome<bool> {
            QFile file(path);
            if (file.exists() && !file.remove())
                return {{}, fileError(QStringLiteral("No se pudo borrar"), path, file.errorString())};
            return {true, {}};
        };
        auto removing = onWorkerOrThrow<bool>(std::move(remove));
        co_await removing;
        logs_.remove(path);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

// Runs outside the path's queue and leaves logs_ alone, so the caller must see to it that no other
// operation on this path is under way.
QCoro::Task<> LocalVault::shred(QString path) {
    auto overwrite = [path]() -> Outcome<bool> {
        QFile file(path);
        if (!file.exists()) return {true, {}};
        // The overwrite is best effort; only a failed delete is reported.
        files::DurableFile target;
        if (target.open(path, files::DurableFile::Mode::Existing)) {
            const QByteArray zeros(1 << 20, '\0');
            for (qint64 left = target.size(); left > 0;) {
                // Goes over the file in steps of at most 1 MiB: 2.5 MiB takes two full chunks and
                // one of half a MiB.
                const qint64 chunk = std::min<qint64>(left, zeros.size());
                if (!target.write(QByteArrayView(zeros.constData(), chunk))) break;
                left -= chunk;
            }
            // The zeros are flushed before the delete; otherwise the system could drop them
            // unwritten together with the file.
            target.sync();
            // Closed before the removal, since Windows can refuse to delete a file that is still
            // open.
            target.close();
        }
        if (!file.remove())
            return {{}, fileError(QStringLiteral("No se pudo borrar"), path, file.errorString())};
        return {true, {}};
    };
    auto shredding = onWorkerOrThrow<bool>(std::move(overwrite));
    co_await shredding;
}
