#pragma once

#include <QByteArray>

// Protects small secrets (the vault's key, the session file) for the signed-in user with the
// system's data protection: DPAPI on Windows, the per-user key stand-in elsewhere.
class Dpapi {
public:
    // Both fail with a UserError: "Windows no pudo proteger la clave local" or
    // "Windows no pudo abrir la clave local".
    static QByteArray protect(const QByteArray& data);
    static QByteArray unprotect(const QByteArray& blob);
};
