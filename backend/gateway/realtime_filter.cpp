/*
 * Parses a filter text once into a list of conditions, then tests JSON records against that list.
 * parse cuts the text at its outer commas, peels each part into column, optional "not.", operator
 * and value, and compiles any pattern on the way. Numbers and times stay text until compare reads
 * them by the column's type. matches joins the conditions with AND, and test answers each with
 * true, false or unknown. An unknown answer rejects the record whether or not the condition is
 * negated.
 */
#include "backend/gateway/realtime_filter.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

namespace {

// parse accepts these names only, in lower case, and test picks its branch by the same strings. A
// name added here without a branch in test would end at its last return and match no record.
const QStringList kOps = {QStringLiteral("eq"),        QStringLiteral("neq"),    QStringLiteral("lt"),
                          QStringLiteral("lte"),       QStringLiteral("gt"),     QStringLiteral("gte"),
                          QStringLiteral("in"),        QStringLiteral("like"),   QStringLiteral("ilike"),
                          QStringLiteral("match"),     QStringLiteral("imatch"), QStringLiteral("is"),
                          QStringLiteral("isdistinct")};
constexpr int kMaxInValues = 100;

// Splits at `sep` outside double quotes and parentheses.
QStringList splitOutside(const QString& text, QChar sep, bool* ok) {
    // Quotes and backslashes stay in the pieces because unquote needs them later.
    // "a=in.(1,2),b=eq.3" gives "a=in.(1,2)" and "b=eq.3": the first comma is at depth 1, the
    // second at depth 0.
    QStringList parts;
    QString cur;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            cur += c;
            // An escaped character is copied together with its backslash, so an escaped quote does
            // not end the quoted stretch.
            if (c == QLatin1Char('\\') && i + 1 < text.size())
                cur += text[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = true;
        else if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        if (c == sep && depth == 0) {
            parts << cur;
            cur.clear();
            continue;
        }
        cur += c;
    }
    *ok = !quoted && depth == 0;
    // The last piece has no separator after it. A trailing comma therefore yields an empty piece,
    // which parse refuses because it has no "=".
    parts << cur;
    return parts;
}

// A value as written: double-quoted with backslash escapes, or bare.
std::optional<QString> unquote(const QString& raw) {
    if (!raw.startsWith(QLatin1Char('"'))) return raw;
    // A lone quote both starts and ends with a quote, hence the length check.
    if (raw.size() < 2 || !raw.endsWith(QLatin1Char('"'))) return std::nullopt;
    QString out;
    for (int i = 1; i < raw.size() - 1; ++i) {
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size() - 1) ++i;
        out += raw[i];
    }
    return out;
}

enum class Kind { Number, Boolean, Time, Uuid, Text };

// Array types, unlisted types and the empty name of a column absent from the type map all fall
// through to Text.
Kind kindOf(const QString& type) {
    static const QStringList numbers = {
        QStringLiteral("int2"),   QStringLiteral("int4"),    QStringLiteral("int8"), QStringLiteral("float4"),
        QStringLiteral("float8"), QStringLiteral("numeric"), QStringLiteral("oid")};
    if (numbers.contains(type)) return Kind::Number;
    if (type == QLatin1String("bool")) return Kind::Boolean;
    if (type == QLatin1String("timestamptz") || type == QLatin1String("timestamp") ||
        type == QLatin1String("date"))
        return Kind::Time;
    if (type == QLatin1String("uuid")) return Kind::Uuid;
    return Kind::Text;
}

// The record's value as PostgreSQL would print it, for text comparisons.
QString textOf(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // 17 significant digits tell any two doubles apart, while a whole number such as 42 still
    // prints as "42".
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

std::optional<bool> boolOf(const QString& s) {
    const QString l = s.trimmed().toLower();
    if (l == QLatin1String("t") || l == QLatin1String("true") || l == QLatin1String("yes") ||
        l == QLatin1String("on") || l == QLatin1String("1"))
        return true;
    if (l == QLatin1String("f") || l == QLatin1String("false") || l == QLatin1String("no") ||
        l == QLatin1String("off") || l == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// Brings a PostgreSQL time to UTC milliseconds: "2024-05-01 10:00:00+02" becomes
// "2024-05-01T10:00:00+02:00", which is 08:00 UTC.
std::optional<qint64> timeOf(QString s) {
    s = s.trimmed();
    const int space = s.indexOf(QLatin1Char(' '));
    if (space > 0) s[space] = QLatin1Char('T');
    // "+00" as PostgreSQL prints offsets is not ISO enough for Qt.
    static const QRegularExpression shortOffset(QStringLiteral("([+-]\\d\\d)$"));
    s.replace(shortOffset, QStringLiteral("\\1:00"));
    QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    // Qt reads a text without an offset as local time. Keeping its clock reading but calling it
    // UTC makes the result independent of the server's time zone.
    if (t.timeSpec() == Qt::LocalTime) t.setTimeSpec(Qt::UTC);
    return t.toMSecsSinceEpoch();
}

// -1, 0, 1, or nothing when the two cannot be compared as the column's type.
std::optional<int> compare(const QJsonValue& value, const QString& literal, Kind kind) {
    // The kind governs how both sides are read. As Number, 9 against "10" gives -1; as Text it
    // would give 1, since "9" sorts after "1".
    switch (kind) {
        case Kind::Number: {
            bool ok = false;
            const double b = literal.trimmed().toDouble(&ok);
            if (!ok) return std::nullopt;
            double a = 0;
            if (value.isDouble())
                a = value.toDouble();
            else {
                // A number may also arrive as a JSON string; its text is then parsed, and a text
                // that is no number makes the comparison unknown.
                a = textOf(value).toDouble(&ok);
                if (!ok) return std::nullopt;
            }
            return a < b ? -1 : (a > b ? 1 : 0);
        }
        case Kind::Boolean: {
            const auto b = boolOf(literal);
            const auto a = value.isBool() ? std::optional<bool>(value.toBool()) : boolOf(textOf(value));
            if (!a || !b) return std::nullopt;
            // false sorts before true: false against true is 0 - 1 = -1.
            return int(*a) - int(*b);
        }
        case Kind::Time: {
            const auto a = timeOf(textOf(value));
            const auto b = timeOf(literal);
            if (!a || !b) return std::nullopt;
            return *a < *b ? -1 : (*a > *b ? 1 : 0);
        }
        case Kind::Uuid: {
            const int c = textOf(value).compare(literal.trimmed(), Qt::CaseInsensitive);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case Kind::Text: {
            // Orders by character code, not by a database collation, so "B" comes before "a".
            const int c = textOf(value).compare(literal);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
    return std::nullopt;
}

// Builds an expression that must cover the whole text, hence the \A and \z anchors. The pattern
// 50\%% becomes \A50\%.*\z: the escaped percent is literal, the second one matches any run. A
// backslash at the very end stands for itself.
QRegularExpression likePattern(const QString& pattern, bool caseless) {
    QString re = QStringLiteral("\\A");
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('\\') && i + 1 < pattern.size())
            re += QRegularExpression::escape(QString(pattern[++i]));
        else if (c == QLatin1Char('%'))
            re += QStringLiteral(".*");
        else if (c == QLatin1Char('_'))
            re += QLatin1Char('.');
        else
            re += QRegularExpression::escape(QString(c));
    }
    re += QStringLiteral("\\z");
    // Lets % and _ match line breaks too, which a plain dot would not.
    QRegularExpression::PatternOptions o = QRegularExpression::DotMatchesEverythingOption;
    if (caseless) o |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(re, o);
}

// Three-valued, as in SQL: nothing is "unknown".
std::optional<bool> test(const RealtimeFilter::Condition& c, const QJsonValue& value, Kind kind) {
    const QString& op = c.op;
    const bool isNull = value.isNull() || value.isUndefined();
    // "is" and "isdistinct" come before the general null check because they give a definite answer
    // for null.
    if (op == QLatin1String("is")) {
        const QString v = c.values.value(0).toLower();
        if (v == QLatin1String("null")) return isNull;
        if (v == QLatin1String("unknown")) return isNull;
        // A null column is definitely not true and not false, so "not.is.true" matches it.
        if (isNull) return false;
        const auto want = boolOf(v);
        const auto have = value.isBool() ? std::optional<bool>(value.toBool()) : boolOf(textOf(value));
        return want && have && *want == *have;
    }
    if (op == QLatin1String("isdistinct")) {
        const QString& v = c.values.value(0);
        if (isNull) return v.compare(QLatin1String("null"), Qt::CaseInsensitive) != 0;
        const auto r = compare(value, v, kind);
        // A value that cannot be compared with the literal counts as distinct from it.
        return !r || *r != 0;
    }
    if (isNull) return std::nullopt;
    if (op == QLatin1String("in")) {
        // One incomparable item does not hide a match further on: 5 in (x,5) is true, but 5 in
        // (x,6) is unknown, so "not.in" fails there as well. An empty list is plainly false, which
        // makes its negation match any value but null.
        bool unknown = false;
        for (const QString& v : c.values) {
            const auto r = compare(value, v, kind);
            if (!r)
                unknown = true;
            else if (*r == 0)
                return true;
        }
        if (unknown) return std::nullopt;
        return false;
    }
    if (op == QLatin1String("like") || op == QLatin1String("ilike") || op == QLatin1String("match") ||
        op == QLatin1String("imatch")) {
        if (!c.pattern.isValid()) return std::nullopt;
        // Searches anywhere in the text; like and ilike cover all of it only through the anchors
        // likePattern adds.
        return c.pattern.match(textOf(value)).hasMatch();
    }
    const auto r = compare(value, c.values.value(0), kind);
    if (!r) return std::nullopt;
    if (op == QLatin1String("eq")) return *r == 0;
    if (op == QLatin1String("neq")) return *r != 0;
    if (op == QLatin1String("lt")) return *r < 0;
    if (op == QLatin1String("lte")) return *r <= 0;
    if (op == QLatin1String("gt")) return *r > 0;
    if (op == QLatin1String("gte")) return *r >= 0;
    return std::nullopt;
}

}  // namespace

// "error" must point to a string, since failures write to it unchecked; on success it is left
// alone. A blank text gives a filter without conditions, which matches any record.
std::optional<RealtimeFilter> RealtimeFilter::parse(const QString& text, QString* error) {
    RealtimeFilter f;
    if (text.trimmed().isEmpty()) return f;
    bool ok = true;
    const QStringList parts = splitOutside(text, QLatin1Char(','), &ok);
    if (!ok) {
        *error = QStringLiteral("unbalanced quotes or parentheses");
        return std::nullopt;
    }
    for (const QString& part : parts) {
        const int eq = part.indexOf(QLatin1Char('='));
        // Refuses both a part without "=" and one with nothing before it. Later equals signs
        // belong to the value.
        if (eq <= 0) {
            *error = QStringLiteral("expected column=op.value in \"%1\"").arg(part);
            return std::nullopt;
        }
        Condition c;
        c.column = part.left(eq).trimmed();
        QString rest = part.mid(eq + 1);
        // Removed once only, so "not.not.eq.1" is refused with "not" as its operator.
        if (rest.startsWith(QLatin1String("not."))) {
            c.negated = true;
            rest = rest.mid(4);
        }
        const int dot = rest.indexOf(QLatin1Char('.'));
        c.op = dot < 0 ? rest : rest.left(dot);
        // The first dot ends the operator, so "price=gte.1.5" has the value "1.5". "a=eq" is
        // refused for want of a dot, while "a=eq." compares with the empty text.
        if (!kOps.contains(c.op) || dot < 0) {
            *error = QStringLiteral("unknown operator in \"%1\"").arg(part);
            return std::nullopt;
        }
        const QString value = rest.mid(dot + 1);
        if (c.op == QLatin1String("in")) {
            if (!value.startsWith(QLatin1Char('(')) || !value.endsWith(QLatin1Char(')'))) {
                *error = QStringLiteral("in needs a list in parentheses");
                return std::nullopt;
            }
            const QString inner = value.mid(1, value.size() - 2);
            // Splitting an empty text would give one empty value, so "()" is turned into an empty
            // list here.
            const QStringList items =
                inner.isEmpty() ? QStringList() : splitOutside(inner, QLatin1Char(','), &ok);
            if (items.size() > kMaxInValues) {
                *error = QStringLiteral("in takes at most %1 values").arg(kMaxInValues);
                return std::nullopt;
            }
            for (const QString& item : items) {
                const auto v = unquote(item);
                if (!v) {
                    *error = QStringLiteral("bad quoting in \"%1\"").arg(item);
                    return std::nullopt;
                }
                c.values << *v;
            }
        } else {
            const auto v = unquote(value);
            if (!v) {
                *error = QStringLiteral("bad quoting in \"%1\"").arg(value);
                return std::nullopt;
            }
            if (c.op == QLatin1String("is")) {
                static const QStringList allowed = {QStringLiteral("null"), QStringLiteral("true"),
                                                    QStringLiteral("false"), QStringLiteral("unknown")};
                if (!allowed.contains(v->toLower())) {
                    *error = QStringLiteral("is takes null, true, false or unknown");
                    return std::nullopt;
                }
            }
            if (c.op == QLatin1String("like") || c.op == QLatin1String("ilike")) {
                // unquote has already removed one layer of backslashes, so inside double quotes a
                // literal percent is written with two.
                c.pattern = likePattern(*v, c.op == QLatin1String("ilike"));
            } else if (c.op == QLatin1String("match") || c.op == QLatin1String("imatch")) {
                c.pattern = QRegularExpression(*v, c.op == QLatin1String("imatch")
                                                       ? QRegularExpression::CaseInsensitiveOption
                                                       : QRegularExpression::NoPatternOption);
                if (!c.pattern.isValid()) {
                    *error = QStringLiteral("bad regular expression \"%1\"").arg(*v);
                    return std::nullopt;
                }
            }
            // Compiles the expression now, so that the first record tested does not pay for it.
            if (c.pattern.isValid()) c.pattern.optimize();
            c.values << *v;
        }
        f.conditions_ << c;
    }
    return f;
}

bool RealtimeFilter::matches(const QJsonObject& record, const QHash<QString, QString>& types,
                             bool skipAbsent) const {
    for (const Condition& c : conditions_) {
        // Without skipAbsent, an absent column reads as undefined, which test treats as null.
        if (skipAbsent && !record.contains(c.column)) continue;
        const auto r = test(c, record.value(c.column), kindOf(types.value(c.column)));
        // Unknown is handled before negation: "not.eq.5" does not match a null column, as in SQL.
        if (!r) return false;
        if (*r == c.negated) return false;
    }
    return true;
}
