#include "app/services/local_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>

#include "app/services/dpapi.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/argon2id.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/prefs/atomic_file.h"
#include "platform/prefs/secure_store.h"

namespace {

const QString kEnvelopeName = QStringLiteral("velkaro_vault.json");
constexpr qsizetype kMasterKeyBytes = 32;
constexpr qsizetype kPinBoxBytes = crypto::aead::kBoxOverhead + kMasterKeyBytes;  // 60
constexpr qint64 kLengthBytes = 4;
constexpr qint64 kMinRecord = crypto::aead::kBoxOverhead;  // an empty text

crypto::ByteView bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

QByteArray toQt(const crypto::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

void wipe(QByteArray& b) {
    if (!b.isEmpty()) crypto::secureWipe(b.data(), static_cast<std::size_t>(b.size()));
    b.clear();
}

// The file's own name binds a sealed file to it.
QByteArray associatedData(const QString& path) {
    return QFileInfo(path).fileName().toUtf8();
}

QByteArray seal(const QByteArray& key, const QByteArray& plain, const QByteArray& associated) {
    return toQt(crypto::aead::seal(bytesOf(key), bytesOf(plain), bytesOf(associated)));
}

std::optional<QByteArray> openBox(const QByteArray& key, crypto::ByteView box, const QByteArray& associated) {
    auto plain = crypto::aead::open(bytesOf(key), box, bytesOf(associated));
    if (!plain) return std::nullopt;
    QByteArray out = toQt(*plain);
    crypto::secureWipe(*plain);
    return out;
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QByteArray base64(const QByteArray& text) {
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
    return *decoded;
}

QByteArray deriveWrapKey(const QString& pin, const QByteArray& salt) {
    const QByteArray password = pin.toUtf8();
    return toQt(crypto::argon2id::deriveKey(bytesOf(password), bytesOf(salt)));
}

// Runs blocking work on a worker; its failure text comes back as a UserError on this thread.
template <typename T>
struct Outcome {
    std::optional<T> value;
    QString error;
};

template <typename T, typename F>
QCoro::Task<T> onWorkerOrThrow(F work) {
    auto task = async::onWorker(std::move(work));
    Outcome<T> outcome = co_await task;
    if (!outcome.error.isEmpty()) throw UserError(outcome.error);
    co_return std::move(*outcome.value);
}

QString systemError(const QString& what, const QString& path) {
    return what + QStringLiteral(" ") + QFileInfo(path).fileName() + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAll(int fd, const char* data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

QByteArray lengthPrefixed(const QByteArray& box) {
    const auto n = static_cast<quint32>(box.size());
    QByteArray record;
    record.reserve(kLengthBytes + box.size());
    record.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return record.append(box);
}

struct Replay {
    QStringList texts;
    qint64 good = 0;  // bytes taken by the readable records
};

// Reads records until the first one that is cut short, too small or does not open.
Replay replay(const QByteArray& key, const QByteArray& bytes, const QByteArray& associated) {
    Replay out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    qint64 pos = 0;
    while (bytes.size() - pos >= kLengthBytes) {
        const quint32 length = (quint32(data[pos]) << 24) | (quint32(data[pos + 1]) << 16) |
                               (quint32(data[pos + 2]) << 8) | quint32(data[pos + 3]);
        if (length < kMinRecord || bytes.size() - pos - kLengthBytes < qint64(length)) break;
        auto plain = openBox(key, crypto::ByteView(data + pos + kLengthBytes, length), associated);
        if (!plain) break;
        auto text = strictUtf8(*plain);
        wipe(*plain);
        if (!text) break;
        out.texts << *text;
        pos += kLengthBytes + length;
        out.good = pos;
    }
    return out;
}

}  // namespace

LocalVault& LocalVault::instance() {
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
    return envelope_ && envelope_->contains(QStringLiteral("pin")) &&
           !envelope_->value(QStringLiteral("pin")).isNull();
}

QString LocalVault::osProtection() const {
    if (!envelope_) return QStringLiteral("none");
    const QJsonValue os = envelope_->value(QStringLiteral("os"));
    if (!os.isUndefined()) return os.toString();
    return envelope_->value(QStringLiteral("dpapi")).toBool() ? QStringLiteral("dpapi")
                                                              : QStringLiteral("none");
}

QCoro::Task<> LocalVault::open() {
    auto gate = gate_;
    try {
        envelopeFile_ = envelopeFile();
        QFile file(envelopeFile_);
        if (!file.exists()) {
            QByteArray key = toQt(crypto::randomBytes(kMasterKeyBytes));
            auto writing = write(key, std::nullopt);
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
            QByteArray raw = osUnwrap(old, base64(old.value(QStringLiteral("key")).toString().toLatin1()));
            QJsonObject current{{QStringLiteral("v"), 2},
                                {QStringLiteral("os"), QStringLiteral("dpapi")},
                                {QStringLiteral("pin"), old.value(QStringLiteral("pin"))},
                                {QStringLiteral("key"), QString::fromLatin1(Dpapi::protect(raw).toBase64())}};
            if (!old.contains(QStringLiteral("pin"))) current.insert(QStringLiteral("pin"), QJsonValue::Null);
            wipe(raw);
            QString error;
            if (!writeFileAtomically(envelopeFile_, QJsonDocument(current).toJson(QJsonDocument::Compact),
                                     &error))
                throw UserError(QStringLiteral("No se pudo guardar el sobre de la caja fuerte: ") + error);
            envelope_ = current;
        }
        if (!hasPin()) unwrap();
    } catch (...) {
        // Nothing may wait for a vault that cannot open.
        gate->completeError(std::current_exception());
        throw;
    }
}

void LocalVault::unwrap() {
    QByteArray key =
        osUnwrap(*envelope_, base64(envelope_->value(QStringLiteral("key")).toString().toLatin1()));
    if (key.size() != kMasterKeyBytes) {
        wipe(key);
        throw UserError(QStringLiteral("El sobre de la caja fuerte está dañado"));
    }
    openGate(std::move(key));
}

void LocalVault::openGate(QByteArray key) {
    masterKey_ = std::move(key);
    gate_->complete();
}

QByteArray LocalVault::osUnwrap(const QJsonObject& envelope, const QByteArray& blob) const {
    const QJsonValue os = envelope.value(QStringLiteral("os"));
    const QString protection = !os.isUndefined()                                  ? os.toString()
                               : envelope.value(QStringLiteral("dpapi")).toBool() ? QStringLiteral("dpapi")
                                                                                  : QStringLiteral("none");
    if (protection == QStringLiteral("dpapi")) return Dpapi::unprotect(blob);
    if (protection == QStringLiteral("keystore")) {
        const auto stored = secureStore_.read(QString::fromLatin1(kKeystoreKeyName));
        if (!stored) throw UserError(QStringLiteral("La clave del llavero del sistema ha desaparecido"));
        QByteArray osKey = base64(stored->toLatin1());
        auto opened = osKey.size() == qsizetype(crypto::aead::kKeyBytes)
                          ? openBox(osKey, bytesOf(blob), QByteArray(kKeystoreLabel))
                          : std::nullopt;
        wipe(osKey);
        if (!opened)
            throw UserError(QStringLiteral("La clave del llavero del sistema no abre la caja fuerte"));
        return *opened;
    }
    return blob;
}

QCoro::Task<> LocalVault::write(QByteArray key, std::optional<QString> pin) {
    QByteArray blob;
    QJsonValue pinEntry = QJsonValue::Null;
    if (pin) {
        const QByteArray salt = toQt(crypto::randomBytes(crypto::argon2id::kSaltBytes));
        auto derive = [pin = *pin, salt] { return deriveWrapKey(pin, salt); };
        auto deriving = async::onWorker(std::move(derive));
        QByteArray wrapKey = co_await deriving;
        blob = seal(wrapKey, key, QByteArray(kPinLabel));
        wipe(wrapKey);
        pinEntry = QJsonObject{{QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())}};
    } else {
        blob = key;
    }
    const QJsonObject envelope{{QStringLiteral("v"), 2},
                               {QStringLiteral("os"), QStringLiteral("dpapi")},
                               {QStringLiteral("pin"), pinEntry},
                               {QStringLiteral("key"), QString::fromLatin1(Dpapi::protect(blob).toBase64())}};
    wipe(blob);
    wipe(key);
    QString error;
    if (!writeFileAtomically(envelopeFile_, QJsonDocument(envelope).toJson(QJsonDocument::Compact), &error))
        throw UserError(QStringLiteral("No se pudo guardar el sobre de la caja fuerte: ") + error);
    envelope_ = envelope;
}

QCoro::Task<bool> LocalVault::verifyPin(QString pin) {
    if (!hasPin()) co_return false;
    try {
        const QJsonObject envelope = *envelope_;
        QByteArray box =
            osUnwrap(envelope, base64(envelope.value(QStringLiteral("key")).toString().toLatin1()));
        const QByteArray salt = base64(envelope.value(QStringLiteral("pin"))
                                           .toObject()
                                           .value(QStringLiteral("salt"))
                                           .toString()
                                           .toLatin1());
        if (box.size() != kPinBoxBytes || salt.size() != qsizetype(crypto::argon2id::kSaltBytes))
            co_return false;
        auto derive = [pin, salt] { return deriveWrapKey(pin, salt); };
        auto deriving = async::onWorker(std::move(derive));
        QByteArray wrapKey = co_await deriving;
        auto key = openBox(wrapKey, bytesOf(box), QByteArray(kPinLabel));
        wipe(wrapKey);
        wipe(box);
        if (!key) co_return false;
        // After a later re-lock the key is already here and stays as it is.
        if (masterKey_.isEmpty()) {
            openGate(std::move(*key));
        } else {
            wipe(*key);
        }
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> LocalVault::setPin(std::optional<QString> pin) {
    auto waiting = waitUntilOpen();
    QByteArray key = co_await waiting;
    auto writing = write(std::move(key), std::move(pin));
    co_await writing;
}

void LocalVault::reset() {
    wipe(masterKey_);
    envelope_.reset();
    // What was readable under the old key is damage under the next one.
    logs_.clear();
    // Anything still waiting was meant for the old key; it must not land under the new one.
    gate_->completeError(
        std::make_exception_ptr(UserError(QStringLiteral("La caja fuerte se ha reiniciado"))));
    gate_ = std::make_shared<Completer<>>();
}

QCoro::Task<QByteArray> LocalVault::waitUntilOpen() {
    auto gate = gate_;
    auto opened = gate->future();
    co_await opened;
    if (masterKey_.isEmpty() || gate != gate_)
        throw UserError(QStringLiteral("La caja fuerte se ha reiniciado"));
    // A copy: QCoro moves from a non-const lvalue handed to co_return.
    co_return QByteArray(masterKey_);
}

QCoro::Task<> LocalVault::serial(QString path, std::function<QCoro::Task<>()> operation) {
    const std::shared_ptr<Completer<>> previous = queue_.value(path);
    auto mine = std::make_shared<Completer<>>();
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
        error = std::current_exception();
    }
    mine->complete();
    if (queue_.value(path) == mine) queue_.remove(path);
    if (error) std::rethrow_exception(error);
}

QCoro::Task<std::optional<QString>> LocalVault::readEncrypted(QString path) {
    auto waiting = waitUntilOpen();
    const QByteArray key = co_await waiting;
    auto read = [key, path]() -> Outcome<std::optional<QString>> {
        QFile file(path);
        if (!file.exists()) return {std::optional<QString>(), {}};
        if (!file.open(QIODevice::ReadOnly)) return {{}, QStringLiteral("No se pudo leer ") + path};
        const QByteArray box = file.readAll();
        if (box.size() < qsizetype(crypto::aead::kBoxOverhead))
            return {{},
                    QStringLiteral("El archivo cifrado es demasiado corto: ") + QFileInfo(path).fileName()};
        auto plain = openBox(key, bytesOf(box), associatedData(path));
        if (!plain)
            return {{}, QStringLiteral("El archivo cifrado no se pudo abrir: ") + QFileInfo(path).fileName()};
        auto text = strictUtf8(*plain);
        wipe(*plain);
        if (!text)
            return {{},
                    QStringLiteral("El archivo cifrado no es texto UTF-8: ") + QFileInfo(path).fileName()};
        return {std::optional<QString>(std::move(*text)), {}};
    };
    auto reading = onWorkerOrThrow<std::optional<QString>>(std::move(read));
    co_return co_await reading;
}

QCoro::Task<> LocalVault::writeEncrypted(QString path, QString text) {
    auto waiting = waitUntilOpen();
    const QByteArray key = co_await waiting;
    // Sealing runs inside the path's turn so that writes land in the order they were issued.
    std::function<QCoro::Task<>()> operation = [this, key, path, text]() -> QCoro::Task<> {
        const QString temp = path + QStringLiteral(".%1.tmp").arg(++tempCounter_);
        auto store = [key, path, temp, text]() -> Outcome<bool> {
            const QByteArray box = seal(key, text.toUtf8(), associatedData(path));
            QString error;
            if (!writeFileAtomically(path, box, temp, &error))
                return {{},
                        QStringLiteral("No se pudo guardar ") + QFileInfo(path).fileName() +
                            QStringLiteral(": ") + error};
            return {true, {}};
        };
        auto storing = onWorkerOrThrow<bool>(std::move(store));
        co_await storing;
        logs_.remove(path);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

QCoro::Task<> LocalVault::appendEncrypted(QString path, QString text) {
    auto waiting = waitUntilOpen();
    const QByteArray key = co_await waiting;
    std::function<QCoro::Task<>()> operation = [this, key, path, text]() -> QCoro::Task<> {
        const std::optional<LogState> known =
            logs_.contains(path) ? std::optional<LogState>(logs_.value(path)) : std::nullopt;
        logs_.remove(path);
        auto append = [key, path, text, known]() -> Outcome<LogState> {
            const QByteArray record = lengthPrefixed(seal(key, text.toUtf8(), associatedData(path)));
            const QByteArray name = QFile::encodeName(path);
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) return {{}, systemError(QStringLiteral("No se pudo abrir"), path)};
            struct stat st {};
            ::fstat(fd, &st);
            qint64 good = st.st_size;
            if (!known || known->size != st.st_size) {
                // Unknown or changed since last seen: find where the readable records end, so that a
                // damaged tail is cut off instead of hiding every later record behind it.
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                    good = replay(key, file.readAll(), associatedData(path)).good;
            } else {
                good = known->good;
            }
            if (good < st.st_size && ::ftruncate(fd, good) != 0) {
                ::close(fd);
                return {{}, systemError(QStringLiteral("No se pudo recortar"), path)};
            }
            const bool ok = writeAll(fd, record.constData(), record.size()) && ::fsync(fd) == 0;
            const QString error = ok ? QString() : systemError(QStringLiteral("No se pudo añadir a"), path);
            ::close(fd);
            if (!ok) return {{}, error};
            const qint64 size = good + record.size();
            return {LogState{size, size}, {}};
        };
        auto appending = onWorkerOrThrow<LogState>(std::move(append));
        const LogState state = co_await appending;
        logs_.insert(path, state);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

QCoro::Task<QStringList> LocalVault::readAppended(QString path) {
    auto waiting = waitUntilOpen();
    const QByteArray key = co_await waiting;
    auto result = std::make_shared<QStringList>();
    std::function<QCoro::Task<>()> operation = [this, key, path, result]() -> QCoro::Task<> {
        auto read = [key, path]() -> Outcome<std::pair<Replay, qint64>> {
            QFile file(path);
            if (!file.exists()) return {std::pair<Replay, qint64>(), {}};
            if (!file.open(QIODevice::ReadOnly)) return {{}, QStringLiteral("No se pudo leer ") + path};
            const QByteArray bytes = file.readAll();
            return {std::pair(replay(key, bytes, associatedData(path)), bytes.size()), {}};
        };
        auto reading = onWorkerOrThrow<std::pair<Replay, qint64>>(std::move(read));
        auto [log, size] = co_await reading;
        logs_.insert(path, LogState{size, log.good});
        *result = std::move(log.texts);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
    co_return std::move(*result);
}

QCoro::Task<> LocalVault::deleteFile(QString path) {
    std::function<QCoro::Task<>()> operation = [this, path]() -> QCoro::Task<> {
        auto remove = [path]() -> Outcome<bool> {
            QFile file(path);
            if (file.exists() && !file.remove())
                return {{},
                        QStringLiteral("No se pudo borrar ") + QFileInfo(path).fileName() +
                            QStringLiteral(": ") + file.errorString()};
            return {true, {}};
        };
        auto removing = onWorkerOrThrow<bool>(std::move(remove));
        co_await removing;
        logs_.remove(path);
    };
    auto queued = serial(path, std::move(operation));
    co_await queued;
}

QCoro::Task<> LocalVault::shred(QString path) {
    auto overwrite = [path]() -> Outcome<bool> {
        QFile file(path);
        if (!file.exists()) return {true, {}};
        // The overwrite is best effort; only a failed delete is reported.
        const QByteArray name = QFile::encodeName(path);
        if (const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC); fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) {
                const QByteArray zeros(1 << 20, '\0');
                for (qint64 left = st.st_size; left > 0;) {
                    const qint64 chunk = std::min<qint64>(left, zeros.size());
                    if (!writeAll(fd, zeros.constData(), chunk)) break;
                    left -= chunk;
                }
                ::fsync(fd);
            }
            ::close(fd);
        }
        if (!file.remove())
            return {{},
                    QStringLiteral("No se pudo borrar ") + QFileInfo(path).fileName() + QStringLiteral(": ") +
                        file.errorString()};
        return {true, {}};
    };
    auto shredding = onWorkerOrThrow<bool>(std::move(overwrite));
    co_await shredding;
}
