#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

// The `filter` of a change listener: conditions `column=op.value` joined by commas, each op
// (eq, neq, lt, lte, gt, gte, in, like, ilike, match, imatch, is, isdistinct) negatable as `not.op`.
// Values are compared the way the column's type orders them; SQL null matches nothing but `is`.
class RealtimeFilter {
public:
    struct Condition {
        QString column;
        QString op;
        bool negated = false;
        QStringList values;  // one, or the list of `in`
        // like, ilike, match and imatch, compiled once when the filter is read.
        QRegularExpression pattern;
    };

    // An empty text is "no filter". On a malformed one, `error` says why.
    static std::optional<RealtimeFilter> parse(const QString& text, QString* error);

    bool isEmpty() const { return conditions_.isEmpty(); }
    const QList<Condition>& conditions() const { return conditions_; }
    // `types` maps column names to PostgreSQL type names (int8, timestamptz, _int4…). With
    // `skipAbsent`, a condition on a column the record lacks is not applied (a deleted row's keys).
    bool matches(const QJsonObject& record, const QHash<QString, QString>& types,
                 bool skipAbsent = false) const;

private:
    QList<Condition> conditions_;
};
