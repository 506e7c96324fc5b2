#pragma once

#include <QByteArray>

#include "platform/crypto/secret_bytes.h"

// Protects small secrets (the vault's key, the session file) for the signed-in user with the
// system's data protection: DPAPI on Windows, the per-user key stand-in elsewhere.
class Dpapi {
public:
    // All fail with a UserError: "Windows no pudo proteger la clave local" or
    // "Windows no pudo abrir la clave local".
    static QByteArray protect(const QByteArray& data);
    static QByteArray unprotect(const QByteArray& blob);
    // For keys: the plain side stays in locked memory and every passing copy is wiped.
    static QByteArray protect(const crypto::SecretBytes& secret);
    static crypto::SecretBytes unprotectSecret(const QByteArray& blob);
};
