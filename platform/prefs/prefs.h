#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The plain key/value preference store: typed values, case-sensitive keys, one JSON file
// replaced atomically on every change. A value read as the wrong type reads as absent.
class Prefs {
public:
    // The process-wide store in the application-support folder.
    static Prefs& instance();

    explicit Prefs(QString path);

    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, qint64 value);
    bool setDouble(const QString& key, double value);
    bool setString(const QString& key, const QString& value);
    bool setStringList(const QString& key, const QStringList& value);

    bool contains(const QString& key) const;
    bool remove(const QString& key);
    QStringList keys(const QString& prefix = QString()) const;
    bool clear();

    // Re-reads the file (tests, and after another writer).
    void reload();
    const QString& path() const { return path_; }

private:
    bool put(const QString& key, const char* type, const QJsonValue& value);
    QJsonValue typed(const QString& key, const char* type) const;
    bool save();

    QString path_;
    QJsonObject entries_;
};
