#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// Reads the columns of one backend row under the shared rules: a missing key and a null
// both mean "absent"; a present value of the wrong type throws RowError; numbers are
// truncated toward zero; timestamps (ISO-8601, with or without offset) come back in local time.
class RowReader {
public:
    explicit RowReader(const QJsonObject& row) : row_(row) {}

    QString text(const char* key) const;  // required
    QString text(const char* key, const QString& fallback) const;
    std::optional<QString> optText(const char* key) const;

    bool boolean(const char* key, bool fallback) const;

    int integer(const char* key, int fallback) const;
    std::optional<int> optInt(const char* key) const;
    std::optional<qint64> optInt64(const char* key) const;

    double real(const char* key) const;  // required, any number

    QDateTime time(const char* key) const;  // now when absent
    QDateTime time(const char* key, const QDateTime& fallback) const;
    std::optional<QDateTime> optTime(const char* key) const;

    // Loose readers for values that are not columns the backend types for us.
    QJsonObject objectOrEmpty(const char* key) const;              // not a map: empty
    QStringList textList(const char* key) const;                   // not a list: RowError
    QMap<QString, QString> textMapOrEmpty(const char* key) const;  // not a map: empty

    const QJsonObject& row() const { return row_; }

private:
    // The value when present and not null.
    std::optional<QJsonValue> present(const char* key) const;

    const QJsonObject& row_;
};

// Parses an ISO-8601 date and time and converts it to local time; nullopt when malformed.
std::optional<QDateTime> parseTimestamp(const QString& text);

// The text form of any JSON value: texts as they are, numbers without a needless ".0",
// booleans as "true"/"false", null as "null", lists and maps as compact JSON.
QString valueText(const QJsonValue& value);

// Readers for values written by other users (meta maps, poll options, votes): a value of the
// wrong type reads as absent instead of failing.
std::optional<qint64> looseInteger(const QJsonValue& value);
std::optional<bool> looseBool(const QJsonValue& value);
