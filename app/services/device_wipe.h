#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// What a wipe could not remove, one sentence per item; empty when everything went.
struct WipeReport {
    QStringList failures;
    bool complete() const { return failures.isEmpty(); }
};

// Erases everything the program keeps about the user on this computer and signs out, so that
// what stays is a first start: the vault envelope is shredded first (every sealed file is
// unreadable from then on), then the session and secure-store files, then the folders, every
// preference and every draft; a fresh vault is opened last. Each item is tried even after another
// failed; each failure is logged and reported. UI thread.
QCoro::Task<WipeReport> wipeDevice();

// Where decrypted temporary files go, so that a wipe finds them all.
QString decryptedTempFolder();
// Downloaded media kept for reuse.
QString mediaCacheFolder();
