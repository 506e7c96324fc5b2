/*
 * Turns keys, JSON values and object paths into text that can go into a URL. Filter values take
 * two steps: valueText and listElement settle the text and its quoting, and formEncode, through
 * buildQuery, later escapes the result for the query string. Paths go through objectPath instead,
 * which percent-encodes a space rather than writing "+".
 */
#include "platform/backend/query_encoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <cmath>

namespace query_encoding {

QByteArray formEncode(const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' ||
            u == '-' || u == '.' || u == '_') {
            out.append(c);
        } else if (u == ' ') {
            out.append('+');
        } else {
            out.append('%');
            // Works on the unsigned byte, as a negative char would index outside the table. "é" is
            // the bytes C3 A9 and becomes "%C3%A9".
            out.append(hex[u >> 4]);
            out.append(hex[u & 0xF]);
        }
    }
    return out;
}

QByteArray buildQuery(const QueryItems& items) {
    QByteArray out;
    for (const auto& [key, value] : items) {
        if (!out.isEmpty()) out.append('&');
        out.append(formEncode(key));
        out.append('=');
        out.append(formEncode(value));
    }
    return out;
}

namespace {

QString numberText(double d) {
    // Below 2^53 a whole double converts to an integer exactly, so 5.0 gives "5" without exponent
    // or fraction. Anything else gets 17 significant digits, enough to read the same double back.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
        return QString::number(static_cast<qint64>(d));
    return QString::number(d, 'g', 17);
}

}  // namespace

QString valueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double:
            return numberText(value.toDouble());
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Array: {
            QStringList parts;
            for (const auto& v : value.toArray()) parts << listElement(valueText(v));
            return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
        }
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QString();
}

QString listElement(const QString& text) {
    static const QString reserved = QStringLiteral(",()\"\\{}");
    // Empty text is quoted so that the element stays visible in the list; testing it first also
    // keeps front() and back() off an empty string.
    bool quote = text.isEmpty() || text.front().isSpace() || text.back().isSpace();
    for (const QChar c : text) {
        if (reserved.contains(c)) {
            quote = true;
            break;
        }
    }
    if (!quote) return text;
    QString escaped = text;
    // Backslashes go first; done second, this would double the ones added before quotes. The text
    // a"b ends up as "a\"b" with its outer quotes.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString inList(const QList<QJsonValue>& values) {
    QStringList parts;
    QSet<QString> seen;
    for (const auto& v : values) {
        // Duplicates are judged by their final text, so the number 1 and the string "1" count as
        // the same element.
        const QString element = listElement(valueText(v));
        if (seen.contains(element)) continue;
        seen.insert(element);
        parts << element;
    }
    return QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')');
}

QByteArray objectPath(const QString& path) {
    QByteArray out;
    // "/a//b c/" splits into "a" and "b c" and comes out as "a/b%20c". Encoding each segment by
    // itself keeps the separators as plain slashes.
    for (const auto& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!out.isEmpty()) out.append('/');
        out.append(QUrl::toPercentEncoding(segment));
    }
    return out;
}

}  // namespace query_encoding
