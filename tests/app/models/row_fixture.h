#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <ctime>
#include <initializer_list>

#include "app/models/row_error.h"

namespace row_fixture {

// Local time is Madrid's in every model test, before anything reads the clock.
inline const bool kMadridTime = [] {
    qputenv("TZ", "Europe/Madrid");
    tzset();
    return true;
}();

inline QJsonObject row(const char* json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

inline QJsonObject with(QJsonObject base, const char* key, const QJsonValue& value) {
    base.insert(QLatin1String(key), value);
    return base;
}

inline QJsonObject without(QJsonObject base, const char* key) {
    base.remove(QLatin1String(key));
    return base;
}

// Local wall-clock time in Madrid.
inline QDateTime madrid(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// The reader fails on each required key when it is missing, null or not of its type.
template <typename Record>
void expectRequired(const QJsonObject& complete, std::initializer_list<const char*> keys,
                    const QJsonValue& wrongType = QJsonValue(7)) {
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        EXPECT_THROW(Record::fromMap(without(complete, key)), RowError);
        EXPECT_THROW(Record::fromMap(with(complete, key, QJsonValue::Null)), RowError);
        EXPECT_THROW(Record::fromMap(with(complete, key, wrongType)), RowError);
    }
}

// Optional or defaulted keys that must still throw on a value of the wrong type.
template <typename Record>
void expectTypeChecked(const QJsonObject& complete,
                       std::initializer_list<std::pair<const char*, QJsonValue>> cases) {
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        EXPECT_THROW(Record::fromMap(with(complete, key, value)), RowError);
    }
}

}  // namespace row_fixture
