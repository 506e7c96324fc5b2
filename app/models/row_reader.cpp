/*
 * Turns JSON columns into Qt types, or throws RowError naming the key at fault. The strict readers
 * start at present, which folds a missing key and null into one case, and then check the type. The
 * fallback forms of text, integer and time call their opt counterpart, so a fallback replaces an
 * absent value but not one of the wrong type. The free functions at the end also serve values that
 * are not columns.
 */
#include "app/models/row_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1String>
#include <QLocale>
#include <cmath>
#include <limits>

#include "app/models/row_error.h"

namespace {

QString keyName(const char* key) {
    return QString::fromLatin1(key);
}

// Marked noreturn so that callers can go on to use the value without a return after a failed
// check.
[[noreturn]] void typeError(const char* key, const char* expected) {
    throw RowError(RowError::Kind::Type, keyName(key),
                   QStringLiteral("no es %1").arg(QLatin1String(expected)));
}

// Truncates a JSON number toward zero when the result fits between lo and hi.
std::optional<qint64> truncated(double d, double lo, double hi) {
    // NaN has to be caught here: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // The range is tested after truncation, so for an int 2147483647.9 still gives 2147483647,
    // while 2147483648 gives nullopt.
    if (t < lo || t > hi) return std::nullopt;
    return static_cast<qint64>(t);
}

// The largest qint64, 2^63 - 1, has no exact double and would round up to 2^63, which the cast
// cannot hold. The upper bound is therefore the next double down.
constexpr double kInt64Lo = -9223372036854775808.0;
constexpr double kInt64Hi = 9223372036854774784.0;  // largest double below 2^63

}  // namespace

std::optional<QJsonValue> RowReader::present(const char* key) const {
    const QJsonValue v = row_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return v;
}

QString RowReader::text(const char* key) const {
    const auto v = present(key);
    // A missing required key is reported as Kind::Type too; Kind::Format is used for timestamps
    // that do not parse.
    if (!v) throw RowError(RowError::Kind::Type, keyName(key), QStringLiteral("falta"));
    if (!v->isString()) typeError(key, "texto");
    return v->toString();
}

QString RowReader::text(const char* key, const QString& fallback) const {
    return optText(key).value_or(fallback);
}

std::optional<QString> RowReader::optText(const char* key) const {
    const auto v = present(key);
    if (!v) return std::nullopt;
    if (!v->isString()) typeError(key, "texto");
    return v->toString();
}

bool RowReader::boolean(const char* key, bool fallback) const {
    const auto v = present(key);
    if (!v) return fallback;
    if (!v->isBool()) typeError(key, "booleano");
    return v->toBool();
}

int RowReader::integer(const char* key, int fallback) const {
    return optInt(key).value_or(fallback);
}

std::optional<int> RowReader::optInt(const char* key) const {
    const auto v = present(key);
    if (!v) return std::nullopt;
    if (!v->isDouble()) typeError(key, "número");
    const auto n = truncated(v->toDouble(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) typeError(key, "un entero representable");
    return static_cast<int>(*n);
}

std::optional<qint64> RowReader::optInt64(const char* key) const {
    const auto v = present(key);
    if (!v) return std::nullopt;
    if (!v->isDouble()) typeError(key, "número");
    const auto n = truncated(v->toDouble(), kInt64Lo, kInt64Hi);
    if (!n) typeError(key, "un entero representable");
    return n;
}

double RowReader::real(const char* key) const {
    const auto v = present(key);
    if (!v) throw RowError(RowError::Kind::Type, keyName(key), QStringLiteral("falta"));
    if (!v->isDouble()) typeError(key, "número");
    return v->toDouble();
}

QDateTime RowReader::time(const char* key) const {
    // The current time replaces an absent value only; a malformed text still throws in optTime.
    return time(key, QDateTime::currentDateTime());
}

QDateTime RowReader::time(const char* key, const QDateTime& fallback) const {
    return optTime(key).value_or(fallback);
}

std::optional<QDateTime> RowReader::optTime(const char* key) const {
    const auto v = present(key);
    if (!v) return std::nullopt;
    if (!v->isString()) typeError(key, "texto de fecha");
    auto t = parseTimestamp(v->toString());
    if (!t) throw RowError(RowError::Kind::Format, keyName(key), QStringLiteral("no es una fecha ISO-8601"));
    return t;
}

QJsonObject RowReader::objectOrEmpty(const char* key) const {
    // Needs no call to present, as isObject is already false for a missing key and for null.
    const QJsonValue v = row_.value(QLatin1String(key));
    return v.isObject() ? v.toObject() : QJsonObject();
}

QStringList RowReader::textList(const char* key) const {
    const auto v = present(key);
    if (!v) return {};
    if (!v->isArray()) typeError(key, "lista");
    QStringList out;
    // Elements are converted, not checked: [1, true, null] gives "1", "true" and "null".
    for (const QJsonValue& e : v->toArray()) out.append(valueText(e));
    return out;
}

QMap<QString, QString> RowReader::textMapOrEmpty(const char* key) const {
    QMap<QString, QString> out;
    const QJsonObject map = objectOrEmpty(key);
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key(), valueText(it.value()));
    return out;
}

std::optional<QDateTime> parseTimestamp(const QString& text) {
    // The realtime feed may send "2024-01-01 10:00:00+00": Qt accepts the space and the short offset.
    const QString trimmed = text.trimmed();
    const QDateTime t = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (t.isValid()) return t.toLocalTime();
    // Qt calls a local wall-clock time in the hour the spring change skips invalid. It is still
    // a time: read it with the offset of before the change, as the clock shows it after.
    const QDateTime wall = QDateTime::fromString(trimmed + QLatin1Char('Z'), Qt::ISODateWithMs);
    // Text that does not parse as UTC either is malformed, not a skipped hour.
    if (!wall.isValid()) return std::nullopt;
    const qint64 wallMs = wall.toMSecsSinceEpoch();
    // Example: 2024-03-31 02:30 does not exist in Madrid. A day earlier the offset is 3600 s, so
    // 02:30 UTC less one hour is 01:30 UTC, which the clock there shows as 03:30.
    const int before = QDateTime::fromMSecsSinceEpoch(wallMs - 24 * 3600 * 1000LL).offsetFromUtc();
    return QDateTime::fromMSecsSinceEpoch(wallMs - before * 1000LL);
}

QString valueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // 3.0 equals its truncation and prints as "3". 2.5 differs from 2, and 1e300 does not
            // fit a qint64, so both go on to the general form below.
            if (const auto n = truncated(d, kInt64Lo, kInt64Hi); n && static_cast<double>(*n) == d) {
                return QString::number(*n);
            }
            // Gives the fewest digits that read back as the same double, so 0.1 stays "0.1".
            return QString::number(d, 'g', QLocale::FloatingPointShortest);
        }
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
    }
    return QStringLiteral("null");
}

// A fraction is cut, not refused: 2.9 reads as 2. A number beyond the qint64 range reads as
// absent.
std::optional<qint64> looseInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    return truncated(value.toDouble(), kInt64Lo, kInt64Hi);
}

std::optional<bool> looseBool(const QJsonValue& value) {
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
}
