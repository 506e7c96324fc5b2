#pragma once

#include <QString>
#include <optional>

// The secure key/value store: a few small secrets for this user only, kept in one file whose
// whole content is protected by DPAPI and replaced atomically on every change.
class SecureStore {
public:
    // The process-wide store in the application-support folder.
    static SecureStore& instance();

    explicit SecureStore(QString path);

    // These fail with the DPAPI sentence when the file cannot be opened or protected, and with
    // a UserError when it cannot be written.
    std::optional<QString> read(const QString& key) const;
    void write(const QString& key, const QString& value);
    void remove(const QString& key);

    const QString& path() const { return path_; }

private:
    QString path_;
};
