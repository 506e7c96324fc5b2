#pragma once

#include <QString>
#include <optional>

#include "platform/backend/session_store.h"

class DiagLog;
class Prefs;
class SecureStore;

// The backend client's session store: the session text lives in `session.dpapi` in the
// application-support folder, protected by DPAPI. A session an earlier version left in the plain
// preference store is moved there. When the file cannot be used, the session is held in memory
// only for the rest of the run, never written in plain.
class SecureSessionStorage : public SessionStore {
public:
    // The key under which the backend client's default storage kept the session:
    // "sb-<first label of the backend host>-auth-token".
    static QString legacyKeyFor();
    static QString legacyKeyFor(const QString& backendUrl);

    explicit SecureSessionStorage(QString legacyKey);
    // Everything it touches, for tests: the application-support folder, the stores and the log.
    SecureSessionStorage(QString legacyKey, QString appSupportDir, Prefs& prefs, SecureStore& secureStore,
                         DiagLog& log);

    QCoro::Task<> initialize() override;
    QCoro::Task<bool> hasAccessToken();
    QCoro::Task<std::optional<QString>> accessToken();
    // Fails when the file cannot be written; the backend client sees the error.
    QCoro::Task<> persistSession(QString session);
    QCoro::Task<> removePersistedSession();

    QCoro::Task<std::optional<QString>> read() override { return accessToken(); }
    QCoro::Task<> persist(QString sessionJson) override { return persistSession(std::move(sessionJson)); }
    QCoro::Task<> remove() override { return removePersistedSession(); }

    bool memoryOnly() const { return fallback_; }
    const QString& sessionFile() const { return sessionFile_; }

private:
    std::optional<QString> readSecure();
    void writeSecure(const QString& session);

    QString legacyKey_;
    QString appSupportDir_;
    Prefs& prefs_;
    SecureStore& secureStore_;
    DiagLog& log_;
    std::optional<QString> session_;
    bool fallback_ = false;
    QString sessionFile_;
};
