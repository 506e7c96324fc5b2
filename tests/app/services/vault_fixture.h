/*
 * Points DPAPI at a temporary key folder, opens a vault there for the life of the object and then
 * puts the former folder back, so tests can use real encrypted files.
 */
#pragma once

// An open local vault over temporary folders, with its own DPAPI key folder.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app/services/local_vault.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

struct OpenVault {
    OpenVault() {
        // Must come before the vault opens, so that its keys are made in the temporary folder.
        win32::setDpapiKeyFolder(QFile::encodeName(keys.path()).toStdString());
        vault = std::make_unique<LocalVault>(appData.path(), secureStore);
        testing_support::run(vault->open());
    }
    ~OpenVault() { win32::setDpapiKeyFolder(previousKeyFolder); }

    QString path(const QString& name) const { return appData.filePath(name); }
    void writeRaw(const QString& file, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }

    QTemporaryDir keys;
    QTemporaryDir appData;
    QTemporaryDir other;
    // Initialized before the constructor body changes the folder, so it holds the value the
    // destructor has to restore.
    std::string previousKeyFolder = win32::dpapiKeyFolder();
    SecureStore secureStore{other.filePath(QStringLiteral("secure_store.dpapi"))};
    // Declared last and so destroyed first, while the folders still exist.
    std::unique_ptr<LocalVault> vault;
};

inline QString fixtureText(const QString& name) {
    return testing_support::readFile(qEnvironmentVariable("VELKARO_SOURCE_DIR") +
                                     QStringLiteral("/tests/app/services/fixtures/") + name);
}
