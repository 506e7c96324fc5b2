/*
 * Keeps the session in memory and mirrors it to a file protected by DPAPI. Initialization sets the
 * file path, loads the file and takes over a session found in the preferences; until then the path
 * is empty and writes go to the secure store. Reads are served from memory, while saving and
 * removing change memory first and the stored copy second. A failure during initialization sets
 * the fallback flag, which nothing here clears, so later saves stay in memory.
 */
#include "app/services/secure_session_storage.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>

#include "app/build_config.h"
#include "app/services/diag_log.h"
#include "app/services/dpapi.h"
#include "platform/async/errors.h"
#include "platform/prefs/atomic_file.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"

namespace {

const QString kFileName = QStringLiteral("session.dpapi");
// Where a session persisted before the file is known goes instead.
const QString kSecureStoreKey = QStringLiteral("velkaro_session");

QString strictUtf8(const QByteArray& bytes) {
    // Stateless makes a multi-byte character cut off at the end count as an error at once, instead
    // of being kept for a next chunk that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw UserError(QStringLiteral("la sesión guardada no es texto UTF-8 válido"));
    return text;
}

QString errorText(const std::exception& e) {
    // The pointer cast gives null for other exception types, which then report their what() text.
    if (const auto* user = dynamic_cast<const UserError*>(&e)) return user->sentence();
    return QString::fromUtf8(e.what());
}

}  // namespace

QString SecureSessionStorage::legacyKeyFor() {
    return legacyKeyFor(QString::fromUtf8(buildconfig::kSupabaseUrl));
}

QString SecureSessionStorage::legacyKeyFor(const QString& backendUrl) {
    const QString host = QUrl(backendUrl).host();
    // A host whose first label is "demo" gives "sb-demo-auth-token"; a URL without a host gives
    // "sb--auth-token".
    return QStringLiteral("sb-") + host.section(QLatin1Char('.'), 0, 0) + QStringLiteral("-auth-token");
}

SecureSessionStorage::SecureSessionStorage(QString legacyKey)
    : SecureSessionStorage(std::move(legacyKey),
                           QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                           Prefs::instance(), SecureStore::instance(), DiagLog::instance()) {}

SecureSessionStorage::SecureSessionStorage(QString legacyKey, QString appSupportDir, Prefs& prefs,
                                           SecureStore& secureStore, DiagLog& log)
    : legacyKey_(std::move(legacyKey)),
      appSupportDir_(std::move(appSupportDir)),
      prefs_(prefs),
      secureStore_(secureStore),
      log_(log) {}

QCoro::Task<> SecureSessionStorage::initialize() {
    std::optional<QString> fromFile;
    try {
        if (appSupportDir_.isEmpty())
            throw UserError(QStringLiteral("no hay carpeta de datos de la aplicación"));
        sessionFile_ = QDir(appSupportDir_).filePath(kFileName);
        // A missing file gives none and does not throw, so a first run keeps using the file
        // instead of falling back to memory.
        fromFile = readSecure();
    } catch (const std::exception& e) {
        log_.log(QStringLiteral("sesión: almacén seguro no disponible (") + errorText(e) +
                 QStringLiteral("), la sesión se guarda solo en memoria"));
        fallback_ = true;
    }

    const std::optional<QString> legacy = prefs_.getString(legacyKey_);
    if (fallback_) {
        // The preference entry is not removed on this path, so a later launch can try the move
        // again.
        session_ = legacy;
        co_return;
    }
    session_ = fromFile;
    if (!legacy) co_return;
    if (!fromFile) {
        try {
            // Written before the preference entry is removed: if this throws, the old copy is
            // still there and serves as the session for this run.
            writeSecure(*legacy);
        } catch (const std::exception& e) {
            log_.log(QStringLiteral("sesión: no se pudo mover al almacén seguro (") + errorText(e) +
                     QStringLiteral(")"));
            fallback_ = true;
            session_ = legacy;
            co_return;
        }
        session_ = legacy;
    }
    // A session already in the file wins over the legacy copy, which is dropped either way.
    prefs_.remove(legacyKey_);
    log_.log(QStringLiteral("sesión: movida al almacén seguro del sistema"));
}

QCoro::Task<bool> SecureSessionStorage::hasAccessToken() {
    co_return session_.has_value();
}

QCoro::Task<std::optional<QString>> SecureSessionStorage::accessToken() {
    // A copy: QCoro moves from a non-const lvalue handed to co_return.
    co_return std::optional<QString>(session_);
}

QCoro::Task<> SecureSessionStorage::persistSession(QString session) {
    // Memory is updated before the write, so when writeSecure() throws, the caller gets the error
    // but accessToken() already returns the new session.
    session_ = session;
    if (!fallback_) writeSecure(session);
    co_return;
}

QCoro::Task<> SecureSessionStorage::removePersistedSession() {
    // Memory and the preference entry go first, so the session is gone for this run whatever
    // happens to the stored copy below.
    session_.reset();
    prefs_.remove(legacyKey_);
    if (fallback_) co_return;
    try {
        // An empty path here means initialize() has not run, so the copy to remove is the one
        // writeSecure() put in the secure store.
        if (sessionFile_.isEmpty()) {
            secureStore_.remove(kSecureStoreKey);
        } else if (QFile::exists(sessionFile_)) {
            QFile::remove(sessionFile_);
        }
    } catch (const std::exception&) {
        // Signing out goes on; a copy that cannot be removed is left behind.
    }
}

// None means that nothing is stored. A file that cannot be opened or does not hold valid UTF-8
// throws instead, which initialize() turns into the memory-only mode.
std::optional<QString> SecureSessionStorage::readSecure() {
    if (sessionFile_.isEmpty()) return secureStore_.read(kSecureStoreKey);
    QFile file(sessionFile_);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("no se pudo leer ") + kFileName + QStringLiteral(": ") +
                        file.errorString());
    return strictUtf8(Dpapi::unprotect(file.readAll()));
}

void SecureSessionStorage::writeSecure(const QString& session) {
    if (sessionFile_.isEmpty()) {
        secureStore_.write(kSecureStoreKey, session);
        return;
    }
    // The text is protected before it reaches the file writer, so only the blob is handed over for
    // disk. A failed write becomes a UserError carrying the writer's reason.
    const QByteArray blob = Dpapi::protect(session.toUtf8());
    QString error;
    if (!writeFileAtomically(sessionFile_, blob, &error))
        throw UserError(QStringLiteral("No se pudo guardar la sesión: ") + error);
}
