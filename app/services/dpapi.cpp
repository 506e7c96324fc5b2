#include "app/services/dpapi.h"

#include <stdexcept>

#include "platform/async/errors.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/win32/dpapi.h"

namespace {

enum class Direction { Protect, Unprotect };

// Shared by both directions; the secret copies are wiped before they go.
QByteArray run(const QByteArray& data, Direction direction) {
    win32::Bytes in(data.begin(), data.end());
    win32::Bytes out;
    try {
        out = direction == Direction::Protect ? win32::dpapiProtect(in) : win32::dpapiUnprotect(in);
    } catch (const std::exception& e) {
        crypto::secureWipe(in);
        throw UserError(QString::fromUtf8(e.what()));
    }
    crypto::secureWipe(in);
    QByteArray result(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
    crypto::secureWipe(out);
    return result;
}

}  // namespace

QByteArray Dpapi::protect(const QByteArray& data) {
    return run(data, Direction::Protect);
}

QByteArray Dpapi::unprotect(const QByteArray& blob) {
    return run(blob, Direction::Unprotect);
}
