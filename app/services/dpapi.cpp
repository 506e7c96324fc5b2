/*
 * Adapts the system's vector-based protection calls to Qt and secret types. Input is copied into a
 * vector, protected or opened there, and copied out again; a failure of the system call becomes a
 * UserError carrying the same text.
 */
#include "app/services/dpapi.h"

#include <stdexcept>

#include "platform/async/errors.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/win32/dpapi.h"

namespace {

// The system layer works on vectors; each one holding plain bytes is wiped before it goes.
win32::Bytes protectBytes(win32::Bytes in) {
    // The argument comes by value and is wiped on success and on failure alike, so the callers
    // pass a temporary and keep no vector of their own.
    try {
        win32::Bytes out = win32::dpapiProtect(in);
        crypto::secureWipe(in);
        return out;
    } catch (const std::exception& e) {
        crypto::secureWipe(in);
        throw UserError(QString::fromUtf8(e.what()));
    }
}

win32::Bytes unprotectBytes(const QByteArray& blob) {
    try {
        return win32::dpapiUnprotect(win32::Bytes(blob.begin(), blob.end()));
    } catch (const std::exception& e) {
        throw UserError(QString::fromUtf8(e.what()));
    }
}

QByteArray toQt(const win32::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

}  // namespace

QByteArray Dpapi::protect(const QByteArray& data) {
    return toQt(protectBytes(win32::Bytes(data.begin(), data.end())));
}

QByteArray Dpapi::protect(const crypto::SecretBytes& secret) {
    return toQt(protectBytes(win32::Bytes(secret.view().begin(), secret.view().end())));
}

QByteArray Dpapi::unprotect(const QByteArray& blob) {
    win32::Bytes out = unprotectBytes(blob);
    QByteArray result = toQt(out);
    crypto::secureWipe(out);
    return result;
}

crypto::SecretBytes Dpapi::unprotectSecret(const QByteArray& blob) {
    win32::Bytes out = unprotectBytes(blob);
    crypto::SecretBytes secret(out.data(), out.size());
    // Last use of the vector: the secret has to be built from its bytes first.
    crypto::secureWipe(out);
    return secret;
}
