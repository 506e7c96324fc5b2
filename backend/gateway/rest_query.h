#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// The query-string grammar of the REST surface (select, filters, logic groups, order, paging), parsed
// into a tree that names columns only as text. Nothing here touches SQL; the builder checks every name
// against the catalogue.
namespace rest_query {

// Bounds on what one request may ask for, so that no query string can exhaust a worker's stack or
// time: the parser and the SQL builder recurse once per level.
constexpr int maxQueryLength = 32 * 1024;  // all keys and values of the query string
constexpr int maxDepth = 16;               // nested logic groups, or nested embeds
constexpr int maxInValues = 1000;
constexpr int maxEmbeds = 32;

struct ParseError {
    QString message;
    QString details;
};

struct JsonStep {
    QString key;
    bool asText = false;  // ->> rather than ->
};

struct Field {
    QString column;
    QList<JsonStep> path;
    // The key a JSON path is returned under: its last element.
    QString outputName() const { return path.isEmpty() ? column : path.last().key; }
};

struct SelectItem {
    enum class Kind { Star, Field, Embed };
    Kind kind = Kind::Field;
    QString alias;
    Field field;
    QString cast;
    QString relation;
    QString hint;
    bool inner = false;
    bool spread = false;
    QList<SelectItem> children;
    QString outputName() const;
};

struct Filter {
    Field field;
    bool negate = false;
    QString op;        // eq, in, like, fts...
    QString modifier;  // any/all for like(any); the configuration for fts(english)
    QString value;
};

struct Condition {
    enum class Kind { Leaf, And, Or };
    Kind kind = Kind::Leaf;
    bool negate = false;
    Filter leaf;
    QList<Condition> children;
};

struct OrderTerm {
    Field field;
    bool descending = false;
    enum class Nulls { Default, First, Last } nulls = Nulls::Default;
};

struct Level {
    QList<Condition> conditions;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
};

struct Query {
    QList<SelectItem> select;
    QHash<QString, Level> levels;  // "" is the top level, "author" or "author.company" are embeds
    QStringList columns;           // ?columns= of an insert
    QStringList onConflict;
    bool hasSelect = false;
};

QList<SelectItem> parseSelect(const QString& text);
Field parseField(const QString& text);
Filter parseFilter(const Field& field, const QString& expression);
Condition parseLogic(bool isOr, bool negate, const QString& text, int depth = 1);
QList<OrderTerm> parseOrder(const QString& text);
// Splits at commas outside parentheses and double quotes.
QStringList splitTopLevel(const QString& text);
// `(a,"b,c")` into its elements, quotes removed.
QStringList parseList(const QString& text);

// Reads a whole query string. Keys in `reserved` (a procedure's argument names) are skipped.
Query parseQuery(const QList<QPair<QString, QString>>& params, const QStringList& reserved = {});

}  // namespace rest_query
