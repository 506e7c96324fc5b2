/*
 * Keeps a map of strings as one JSON object encrypted with DPAPI, with the file as its only state:
 * nothing is cached between calls. A read decrypts and parses the whole file; write and remove
 * load it, change one entry and save everything again through an atomic replace. A file that
 * exists but cannot be opened, decrypted or parsed throws UserError, so a change does not
 * overwrite content that could not be read.
 */
#include "platform/prefs/secure_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <stdexcept>

#include "platform/async/errors.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/prefs/atomic_file.h"
#include "platform/win32/dpapi.h"

namespace {

QJsonObject load(const QString& path) {
    QFile file(path);
    // A missing file is an empty store, so the first write starts from no entries.
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) throw UserError(QString::fromUtf8(win32::kDpapiUnprotectFailed));
    const QByteArray blob = file.readAll();
    win32::Bytes plain;
    try {
        plain = win32::dpapiUnprotect(win32::Bytes(blob.begin(), blob.end()));
    } catch (const std::exception& e) {
        throw UserError(QString::fromUtf8(e.what()));
    }
    QByteArray json(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size()));
    crypto::secureWipe(plain);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    // The plain text is wiped once parsed, before the shape check can throw.
    crypto::secureWipe(json.data(), static_cast<std::size_t>(json.size()));
    if (!doc.isObject()) throw UserError(QString::fromUtf8(win32::kDpapiUnprotectFailed));
    return doc.object();
}

void save(const QString& path, const QJsonObject& entries) {
    QByteArray json = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    win32::Bytes blob;
    try {
        blob = win32::dpapiProtect(win32::Bytes(json.begin(), json.end()));
    } catch (const std::exception& e) {
        // Wiped here as well, since the throw skips the wipe below.
        crypto::secureWipe(json.data(), static_cast<std::size_t>(json.size()));
        throw UserError(QString::fromUtf8(e.what()));
    }
    crypto::secureWipe(json.data(), static_cast<std::size_t>(json.size()));
    QString error;
    if (!writeFileAtomically(
            path, QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size())), &error))
        throw UserError(QStringLiteral("No se pudo guardar el almacén seguro: ") + error);
}

}  // namespace

SecureStore& SecureStore::instance() {
    static SecureStore store(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                 .filePath(QStringLiteral("secure_store.dpapi")));
    return store;
}

SecureStore::SecureStore(QString path) : path_(std::move(path)) {}

std::optional<QString> SecureStore::read(const QString& key) const {
    const QJsonValue value = load(path_).value(key);
    // A value of another JSON type reads as absent.
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

void SecureStore::write(const QString& key, const QString& value) {
    QJsonObject entries = load(path_);
    entries.insert(key, value);
    save(path_, entries);
}

void SecureStore::remove(const QString& key) {
    QJsonObject entries = load(path_);
    // An absent key ends here, sparing a new encryption and a rewrite.
    if (!entries.contains(key)) return;
    entries.remove(key);
    save(path_, entries);
}
