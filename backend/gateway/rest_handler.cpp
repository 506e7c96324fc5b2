/*
 * Answers REST requests on tables and functions with SQL that builds the JSON inside the database.
 * RestHandler::handle resolves the caller and the schema, then picks a read, a write or a function
 * call; these parse the query, let a Builder write the SQL and fill its bound parameters, and run
 * it through RequestTransaction as the caller. Names are checked against a SchemaCache snapshot,
 * and an unknown one unwinds as UnknownName so that handle can try once more on a fresher
 * snapshot. Built reads are kept in BuiltReads and reused for as long as the same snapshot is
 * current.
 */
#include "backend/gateway/rest_handler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend/gateway/caller.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"
#include "backend/gateway/request_transaction.h"
#include "backend/gateway/rest_errors.h"
#include "backend/gateway/rest_query.h"
#include "backend/gateway/schema_cache.h"
#include "backend/gateway/sql_text.h"

using namespace rest_query;
using sql_text::ident;
using sql_text::qualified;
using Table = SchemaCache::Table;
using Function = SchemaCache::Function;

namespace {

// A name the cache does not know: the request is retried once on a fresh cache before this is answered.
struct UnknownName {
    GatewayReply reply;
    // Tells the registry what to look for when refreshing. The relationship errors leave it at its
    // default, since they concern no single table, column or function.
    SchemaRegistry::Miss miss = {};
};

struct Prefer {
    QString ret;  // representation, minimal, headers-only
    // Reads test just for non-empty, so whatever the value says they run a full count statement.
    QString count;
    QString resolution;
    bool missingDefault = false;
    bool rollback = false;
    bool strict = false;
    // Enforced by runWrite, and there only together with handling=strict; without it the limit is
    // ignored.
    std::optional<qint64> maxAffected;
};

// Splits the header at commas and each item at its first '='. "return=representation, count=exact"
// sets ret to "representation" and count to "exact". An item without '=' has an empty value,
// unknown keys are skipped, and when a key is repeated the later item wins, except that a
// max-affected that is not a number leaves the earlier limit alone.
Prefer parsePrefer(const QByteArray& header) {
    Prefer p;
    for (const QByteArray& raw : header.split(',')) {
        const QByteArray item = raw.trimmed();
        const int eq = item.indexOf('=');
        const QByteArray k = eq < 0 ? item : item.left(eq).trimmed();
        const QString v = QString::fromUtf8(eq < 0 ? QByteArray() : item.mid(eq + 1).trimmed());
        if (k == "return") p.ret = v;
        if (k == "count") p.count = v;
        if (k == "resolution") p.resolution = v;
        if (k == "missing") p.missingDefault = v == QLatin1String("default");
        if (k == "tx") p.rollback = v == QLatin1String("rollback");
        if (k == "handling") p.strict = v == QLatin1String("strict");
        if (k == "max-affected") {
            bool ok = false;
            const qint64 n = v.toLongLong(&ok);
            if (ok) p.maxAffected = n;
        }
    }
    return p;
}

// A type name cannot be a bound parameter and goes into the SQL as text, so a cast passes only if
// it is in this list. Entries are lower case, and callers lower the name before the look-up.
const QSet<QString>& castTypes() {
    static const QSet<QString> types = {
        "text",    "int",    "int2",   "int4",   "int8",      "integer",     "bigint",   "smallint",
        "numeric", "float",  "float4", "float8", "real",      "bool",        "boolean",  "json",
        "jsonb",   "uuid",   "date",   "time",   "timestamp", "timestamptz", "interval", "varchar",
        "char",    "text[]", "int[]",  "uuid[]", "int4[]",    "int8[]"};
    return types;
}

// Thrown as UnknownName and not through rest_errors::raise, so that a column added since the cache
// was filled gets its second attempt in handle.
[[noreturn]] void unknownColumn(const Table& t, const QString& column) {
    throw UnknownName{
        rest_errors::make(400, "42703", QStringLiteral("column %1.%2 does not exist").arg(t.name, column)),
        {SchemaRegistry::Miss::Kind::Column, t.schema, t.name, column}};
}

// Writes the SQL fragments of one statement. The placeholders in the text belong to the SqlParams
// given here, so a second statement needs its own Builder and its own parameters. It holds
// references: cache, parameters and query must outlive it. The level look-ups are recorded on the
// way, which is why checkLevelsUsed comes after the select list and the top level have been
// handled.
class Builder {
public:
    Builder(const SchemaCache& cache, SqlParams& params, const Query& query)
        : cache_(cache), params_(params), query_(query) {}

    // Counts per Builder: the outer table takes _t1 and embeds take _t2, _t3 and so on as they are
    // met, so nested subqueries can refer to their parents without a clash.
    QByteArray nextAlias() { return "_t" + QByteArray::number(++aliases_); }

    // Asking for a path marks it as used, whether or not the query has anything for it. A path
    // without filters, order or paging gets a shared empty Level, so callers need no null check.
    const Level& level(const QString& path) {
        used_.insert(path);
        static const Level none;
        auto it = query_.levels.constFind(path);
        return it == query_.levels.cend() ? none : it.value();
    }

    // Filters and order given for an embed that the select list does not have.
    void checkLevelsUsed() const {
        // Embeds mark their paths while the select list is built, so a call before that would
        // refuse valid filters. A level "orders" in a request whose select has no orders embed
        // stays unmarked and ends here with PGRST108 instead of being silently dropped.
        for (auto it = query_.levels.cbegin(); it != query_.levels.cend(); ++it) {
            if (used_.contains(it.key())) continue;
            rest_errors::raise(
                400, "PGRST108",
                QStringLiteral("'%1' is not an embedded resource in this request").arg(it.key()),
                QJsonValue(),
                QStringLiteral("Verify that '%1' is included in the 'select' query parameter.")
                    .arg(it.key()));
        }
    }

    // Checks the column against the cache, then wraps the expression once per JSON step, from the
    // inside out. For column data with the steps a and b, the last one as text, alias _t1 gives
    // ((_t1.data -> p1::text) ->> p2::text), where p1 and p2 are the placeholders of the two keys.
    QByteArray field(const Table& t, const QByteArray& alias, const Field& f) {
        if (!t.column(f.column)) unknownColumn(t, f.column);
        QByteArray out = alias + '.' + ident(f.column);
        static const QRegularExpression index(QStringLiteral("^-?[0-9]{1,9}$"));
        for (const JsonStep& s : f.path) {
            out = "(" + out + (s.asText ? " ->> " : " -> ");
            // Postgres picks array access or key access by the operand's type. A key of up to nine
            // digits, with or without a minus, goes in as an integer and indexes an array; nine
            // digits still fit a 32-bit integer. Other keys are bound, with ::text to settle the
            // type.
            out += index.match(s.key).hasMatch() ? s.key.toUtf8() : params_.add(s.key) + "::text";
            out += ")";
        }
        return out;
    }

    // Turns one filter into a boolean expression, with separate forms for is, in and the text
    // searches, and one shared form for the plain operators. The result is put in parentheses, so
    // it can be joined or negated without regard to precedence: column age, operator gt, value 30
    // and negate set give NOT (_t1.age > p1).
    QByteArray leaf(const Table& t, const QByteArray& alias, const Filter& f) {
        const QByteArray lhs = field(t, alias, f.field);
        QByteArray sql;
        // A look-up that finds nothing returns an empty QByteArray and would leave the SQL without
        // an operator, so an operator that the parser lets through needs its entry here.
        static const QHash<QString, QByteArray> compare = {{"eq", "="},
                                                           {"neq", "<>"},
                                                           {"gt", ">"},
                                                           {"gte", ">="},
                                                           {"lt", "<"},
                                                           {"lte", "<="},
                                                           {"like", "LIKE"},
                                                           {"ilike", "ILIKE"},
                                                           {"match", "~"},
                                                           {"imatch", "~*"},
                                                           {"cs", "@>"},
                                                           {"cd", "<@"},
                                                           {"ov", "&&"},
                                                           {"sl", "<<"},
                                                           {"sr", ">>"},
                                                           {"nxl", "&>"},
                                                           {"nxr", "&<"},
                                                           {"adj", "-|-"},
                                                           {"isdistinct", "IS DISTINCT FROM"}};
        const bool isLike = f.op == QLatin1String("like") || f.op == QLatin1String("ilike");
        if (f.op == QLatin1String("is")) {
            // The word after IS is SQL syntax and cannot be bound, so the value selects one of
            // these fixed texts.
            static const QHash<QString, QByteArray> is = {{"null", "IS NULL"},
                                                          {"not_null", "IS NOT NULL"},
                                                          {"true", "IS TRUE"},
                                                          {"false", "IS FALSE"},
                                                          {"unknown", "IS UNKNOWN"}};
            sql = lhs + ' ' + is.value(f.value);
        } else if (f.op == QLatin1String("in")) {
            // The whole list is bound as one array, so the SQL text is the same however many
            // values there are, and an empty array is valid SQL that matches no row.
            sql = lhs + " = ANY(" + params_.add(sql_text::arrayLiteral(parseList(f.value))) + ")";
        } else if (f.op.endsWith(QLatin1String("fts"))) {
            static const QHash<QString, QByteArray> fn = {{"fts", "to_tsquery"},
                                                          {"plfts", "plainto_tsquery"},
                                                          {"phfts", "phraseto_tsquery"},
                                                          {"wfts", "websearch_to_tsquery"}};
            // The modifier of a text search is the search configuration. With it the two-argument
            // form of the function is called, and the ::regconfig cast selects that form.
            const QByteArray query = f.modifier.isEmpty() ? fn.value(f.op) + "(" + params_.add(f.value) + ")"
                                                          : fn.value(f.op) + "(" + params_.add(f.modifier) +
                                                                "::regconfig, " + params_.add(f.value) + ")";
            sql = lhs + " @@ " + query;
        } else {
            QString value = f.value;
            // A percent sign would have to be escaped in a URL, so '*' is the wildcard there:
            // "jo*" becomes "jo%". The regular expression operators keep their '*', which has a
            // meaning of its own in a pattern.
            if (isLike) value.replace('*', '%');
            // With a modifier the value is compared as an array, element by element: "all" demands
            // that each one holds, and other modifiers are taken as "any".
            if (!f.modifier.isEmpty())
                sql = lhs + ' ' + compare.value(f.op) +
                      (f.modifier == QLatin1String("all") ? " ALL(" : " ANY(") + params_.add(value) + ")";
            else
                sql = lhs + ' ' + compare.value(f.op) + ' ' + params_.add(value);
        }
        return f.negate ? "NOT (" + sql + ")" : "(" + sql + ")";
    }

    // Walks the and/or tree recursively. A group gets its own parentheses, so an OR nested inside
    // an AND keeps its meaning: children x and y under Or give (x OR y). A group without children
    // becomes true, which leaves a surrounding AND unchanged.
    QByteArray condition(const Table& t, const QByteArray& alias, const Condition& c) {
        if (c.kind == Condition::Kind::Leaf) return leaf(t, alias, c.leaf);
        QList<QByteArray> parts;
        for (const Condition& child : c.children) parts.append(condition(t, alias, child));
        QByteArray joined = parts.isEmpty()
                                ? QByteArray("true")
                                : "(" + parts.join(c.kind == Condition::Kind::Or ? " OR " : " AND ") + ")";
        return c.negate ? "NOT " + joined : joined;
    }

    // Returned as a list and not joined, because callers put join conditions and those of inner
    // embeds beside them before joining the lot with AND.
    QList<QByteArray> conditions(const Table& t, const QByteArray& alias, const Level& l) {
        QList<QByteArray> out;
        for (const Condition& c : l.conditions) out.append(condition(t, alias, c));
        return out;
    }

    // Without an explicit nulls setting the Postgres default holds: nulls come last when ascending
    // and first when descending.
    QByteArray orderBy(const Table& t, const QByteArray& alias, const QList<OrderTerm>& order) {
        QList<QByteArray> terms;
        for (const OrderTerm& o : order) {
            QByteArray term = field(t, alias, o.field) + (o.descending ? " DESC" : " ASC");
            if (o.nulls == OrderTerm::Nulls::First) term += " NULLS FIRST";
            if (o.nulls == OrderTerm::Nulls::Last) term += " NULLS LAST";
            terms.append(term);
        }
        return terms.isEmpty() ? QByteArray() : " ORDER BY " + terms.join(", ");
    }

    // Both values are numbers already and go into the text directly, without taking up parameters.
    QByteArray paging(const Level& l) {
        QByteArray out;
        if (l.limit) out += " LIMIT " + QByteArray::number(*l.limit);
        if (l.offset) out += " OFFSET " + QByteArray::number(*l.offset);
        return out;
    }

    // The select list over `alias`; conditions that `!inner` embeds put on the parent go to `parentConds`.
    QByteArray selectList(const Table& t, const QByteArray& alias, const QList<SelectItem>& items,
                          const QString& path, QList<QByteArray>& parentConds) {
        QList<QByteArray> out;
        for (const SelectItem& it : items) {
            switch (it.kind) {
                case SelectItem::Kind::Star:
                    out.append(alias + ".*");
                    break;
                case SelectItem::Kind::Field: {
                    QByteArray e = field(t, alias, it.field);
                    if (!it.cast.isEmpty()) {
                        // The name is lowered both for the check and for the SQL, so "TEXT" passes
                        // and is written as text.
                        if (!castTypes().contains(it.cast.toLower()))
                            rest_errors::raise(400, "PGRST100",
                                               QStringLiteral("unknown cast type %1").arg(it.cast));
                        e = "CAST(" + e + " AS " + it.cast.toLower().toUtf8() + ")";
                    }
                    // The row is turned into JSON further out, and its column names become the
                    // keys there, so the alias given here is what the client sees.
                    out.append(e + " AS " + ident(it.outputName()));
                    break;
                }
                case SelectItem::Kind::Embed:
                    out.append(embed(t, alias, it, path, parentConds));
                    break;
            }
        }
        // A single null column named _ stands in for an empty list, so the SELECT around it still
        // has something to return.
        if (out.isEmpty()) return "NULL AS " + ident("_");
        return out.join(", ");
    }

private:
    struct Relationship {
        // Points into cache_, so it is good only while that snapshot is held.
        const SchemaCache::ForeignKey* fk;
        bool toOne;  // the parent holds the foreign key
    };

    // Looks for the foreign key that links the two tables, in either direction. A hint narrows the
    // search and may be the constraint's name or a column on either side. Exactly one key has to
    // remain. For a table that refers to itself the first test wins, so the embed is the row
    // pointed to and not the rows pointing back.
    Relationship relationship(const Table& parent, const SelectItem& it) {
        QList<Relationship> found;
        for (const auto& fk : cache_.foreignKeys()) {
            const bool hintOk = it.hint.isEmpty() || fk.name == it.hint || fk.fromColumns.contains(it.hint) ||
                                fk.toColumns.contains(it.hint);
            if (!hintOk) continue;
            if (fk.fromSchema == parent.schema && fk.fromTable == parent.name && fk.toTable == it.relation)
                found.append({&fk, true});
            else if (fk.toSchema == parent.schema && fk.toTable == parent.name && fk.fromTable == it.relation)
                found.append({&fk, false});
        }
        if (found.isEmpty()) {
            throw UnknownName{rest_errors::make(
                400, "PGRST200",
                QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache")
                    .arg(parent.name, it.relation),
                QStringLiteral(
                    "Searched for a foreign key relationship between '%1' and '%2' in the schema '%3', but "
                    "no matches were found.")
                    .arg(parent.name, it.relation, parent.schema))};
        }
        // Choosing one silently could return the wrong rows. If orders has two keys to addresses,
        // the hint lists addresses! followed by each key's name, which the client can put straight
        // into its select.
        if (found.size() > 1) {
            QJsonArray details;
            QStringList names;
            for (const auto& r : found) {
                details.append(QJsonObject{{"relationship", r.fk->name},
                                           {"cardinality", r.toOne ? "many-to-one" : "one-to-many"}});
                names.append(it.relation + "!" + r.fk->name);
            }
            rest_errors::raise(
                300, "PGRST201",
                QStringLiteral(
                    "Could not embed because more than one relationship was found for '%1' and '%2'")
                    .arg(parent.name, it.relation),
                details,
                QStringLiteral("Try changing '%1' to one of the following: %2.")
                    .arg(it.relation, names.join(", ")));
        }
        return found.first();
    }

    // Turns an embed into one column of the parent's select list: a subquery tied to the parent
    // row that yields a JSON object or array. With parent _t1 and child _t2, a to-many embed reads
    // (SELECT coalesce(json_agg(_e2), '[]') FROM (SELECT ... FROM child AS _t2 WHERE _t2.parent_id
    // = _t1.id) AS _e2). Children of the embed go back through selectList, so nesting can go
    // deeper.
    QByteArray embed(const Table& parent, const QByteArray& parentAlias, const SelectItem& it,
                     const QString& path, QList<QByteArray>& parentConds) {
        const Relationship rel = relationship(parent, it);
        const Table* child = cache_.table(parent.schema, it.relation);
        if (!child)
            throw UnknownName{
                rest_errors::make(400, "PGRST200", "Could not find the embedded table " + it.relation)};
        const QByteArray a = nextAlias();
        QList<QByteArray> join;
        // A foreign key may span several columns; fromColumns[i] pairs with toColumns[i], so both
        // lists must have the same order and length.
        for (int i = 0; i < rel.fk->fromColumns.size(); ++i) {
            if (rel.toOne)
                join.append(a + '.' + ident(rel.fk->toColumns[i]) + " = " + parentAlias + '.' +
                            ident(rel.fk->fromColumns[i]));
            else
                join.append(a + '.' + ident(rel.fk->fromColumns[i]) + " = " + parentAlias + '.' +
                            ident(rel.fk->toColumns[i]));
        }
        const QString name = it.alias.isEmpty() ? it.relation : it.alias;
        const QString childPath = path.isEmpty() ? name : path + '.' + name;
        // A copy, because the additions below must not alter the parsed query.
        Level l = level(childPath);
        // An aliased embed can be filtered under its alias or under its relation's name. For users
        // embedded as author, the conditions of both "author" and "users" apply together, while a
        // limit or offset given under "users" replaces the one under "author".
        if (!it.alias.isEmpty()) {
            const QString byRelation = path.isEmpty() ? it.relation : path + '.' + it.relation;
            if (query_.levels.contains(byRelation)) {
                const Level& extra = level(byRelation);
                l.conditions += extra.conditions;
                l.order += extra.order;
                if (extra.limit) l.limit = extra.limit;
                if (extra.offset) l.offset = extra.offset;
            }
        }
        QList<QByteArray> childConds;
        // An embed without columns can still serve as a filter through !inner. The null column
        // keeps its rows there to be tested or counted.
        const QByteArray list = it.children.isEmpty()
                                    ? QByteArray("NULL AS _")
                                    : selectList(*child, a, it.children, childPath, childConds);
        // The join comes first, so there is a condition for WHERE even when the embed has no
        // filters. childConds carries the !inner tests of deeper embeds, which narrow this level's
        // rows in turn.
        QList<QByteArray> where = join + conditions(*child, a, l) + childConds;
        const QByteArray from =
            " FROM " + qualified(child->schema, child->name) + " AS " + a + " WHERE " + where.join(" AND ");
        const QByteArray e = "_e" + a.mid(2);
        QByteArray value;
        // LIMIT 1 keeps the scalar subquery to one row, and no match gives NULL. For the array
        // form, order and paging belong in the inner SELECT, since they must act on rows before
        // json_agg folds them into one value; json_agg over no rows is NULL, which coalesce turns
        // into an empty array.
        if (rel.toOne)
            value = "(SELECT row_to_json(" + e + ") FROM (SELECT " + list + from + " LIMIT 1) AS " + e + ")";
        else
            value = "(SELECT coalesce(json_agg(" + e + "), '[]') FROM (SELECT " + list + from +
                    orderBy(*child, a, l.order) + paging(l) + ") AS " + e + ")";
        // Drops parent rows that have no match by repeating the embed's expression in the parent's
        // WHERE. The repeated text uses the same placeholders, so no parameter is added.
        if (it.inner)
            parentConds.append(rel.toOne ? value + " IS NOT NULL" : "json_array_length(" + value + ") > 0");
        // A spread lifts the child's columns into the parent row, which needs a single child row.
        // Each one is read back out of the JSON object by its output name; where no child row
        // matches, the object is NULL and so are the lifted columns.
        if (it.spread) {
            if (!rel.toOne)
                rest_errors::raise(400, "PGRST119",
                                   "A spread operation on " + it.relation + " is not possible");
            QList<QByteArray> lifted;
            for (const SelectItem& c : it.children) {
                if (c.kind == SelectItem::Kind::Star) {
                    // A star has to be written out here, since every lifted column needs its own
                    // key and alias.
                    for (const auto& col : child->columns)
                        lifted.append("(" + value + " -> " + params_.add(col.name) + "::text) AS " +
                                      ident(col.name));
                } else {
                    lifted.append("(" + value + " -> " + params_.add(c.outputName()) + "::text) AS " +
                                  ident(c.outputName()));
                }
            }
            return lifted.isEmpty() ? QByteArray("NULL AS _") : lifted.join(", ");
        }
        return value + " AS " + ident(name);
    }

    const SchemaCache& cache_;
    SqlParams& params_;
    const Query& query_;
    int aliases_ = 0;
    QSet<QString> used_;
};

// Looks anywhere in the header, so the type is also found in a list or with parameters after it.
bool wantsObject(const GatewayRequest& r) {
    return r.header("accept").contains("application/vnd.pgrst.object+json");
}

QByteArray contentRange(qint64 offset, qint64 rows, std::optional<qint64> total) {
    // Written with every read: one buffer rather than a string per part.
    char text[72];
    // Moves on by what snprintf returns, which is right only while nothing is cut off. Two
    // 19-digit numbers with their separators take 40 characters and the total 19 more, well within
    // both the size limits and the buffer.
    char* at = text;
    if (rows == 0)
        at += std::snprintf(at, 8, "*/");
    else
        at += std::snprintf(at, 48, "%lld-%lld/", qlonglong(offset), qlonglong(offset + rows - 1));
    at += total ? std::snprintf(at, 24, "%lld", qlonglong(*total)) : std::snprintf(at, 2, "*");
    return QByteArray(text, at - text);
}

GatewayReply singleError(qint64 rows) {
    return rest_errors::make(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                             QStringLiteral("The result contains %1 rows").arg(rows));
}

// What one request carries through the functions below. req and caller are references and must
// outlive it; handle fills the fields by position, so their order matters there.
struct Context {
    const GatewayRequest& req;
    const Caller& caller;
    QString schema;
    Prefer prefer;
    bool single = false;
    // Keeps the snapshot alive for the Table and Function references taken from it. handle swaps
    // it between two attempts, when no such reference is left.
    std::shared_ptr<const SchemaCache> cache;
    BuiltReads* reads = nullptr;
};

const Table& tableOf(const Context& c, const QString& name) {
    const Table* t = c.cache->table(c.schema, name);
    if (!t)
        throw UnknownName{
            rest_errors::make(
                404, "PGRST205",
                QStringLiteral("Could not find the table '%1.%2' in the schema cache").arg(c.schema, name)),
            {SchemaRegistry::Miss::Kind::Table, c.schema, name, {}}};
    return *t;
}

// Finished rows: [json array text, row count, first element]. The first element only for an answer that
// is one object: taking it out parses the whole array once more.
const QByteArray& aggregate(bool first) {
    static const QByteArray withFirst =
        "coalesce(json_agg(_r), '[]')::text, count(*), (json_agg(_r) -> 0)::text";
    // The NULL keeps a third column in place, so that both shapes are read with the same indexes.
    static const QByteArray without = "coalesce(json_agg(_r), '[]')::text, count(*), NULL::text";
    return first ? withFirst : without;
}

struct ReadSql {
    QByteArray rows;
    QByteArray count;
};

// Builds a read as nested SELECTs: the inner one picks, filters, orders and pages the rows as _r,
// the outer one folds them into a single result row of JSON text and count. The select list has to
// be built before the conditions are gathered, because !inner embeds add theirs to innerConds on
// the way.
QByteArray buildRead(const Context& c, const Table& t, const Query& q, SqlParams& params, bool countOnly) {
    Builder b(*c.cache, params, q);
    const QByteArray a = b.nextAlias();
    const Level& top = b.level(QString());
    QList<QByteArray> innerConds;
    const QByteArray list = b.selectList(t, a, q.select, QString(), innerConds);
    const QList<QByteArray> where = b.conditions(t, a, top) + innerConds;
    b.checkLevelsUsed();
    const QByteArray from = " FROM " + qualified(t.schema, t.name) + " AS " + a +
                            (where.isEmpty() ? QByteArray() : " WHERE " + where.join(" AND "));
    // Leaves out order and paging, so the count covers all matching rows and not just the page.
    if (countOnly) {
        // The select list still goes in, so that every parameter it holds is used.
        return "SELECT count(*) FROM (SELECT " + list + from + ") AS _c";
    }
    return "SELECT " + aggregate(c.single) + " FROM (SELECT " + list + from + b.orderBy(t, a, top.order) +
           b.paging(top) + ") AS _r";
}

}  // namespace

// Reads already built, by everything their statements are made from (the values among it, which
// stay bound parameters): clients repeat the same reads, and parsing and building one cost about as
// much processor time as its round trip to the database.
class BuiltReads {
public:
    // Whatever changes the SQL or its values must be part of the key, or one request would run
    // another's statement. The caller is left out on purpose: role and claims are applied when the
    // transaction runs, so callers can share an entry. The query compares as an ordered list, so
    // the same parameters in another order make a separate entry.
    struct Key {
        // Held, so that a replaced cache's address cannot come back as another cache's meanwhile.
        std::shared_ptr<const SchemaCache> cache;
        QString schema, table;
        QList<QPair<QString, QString>> query;
        bool counted = false;
        bool single = false;
        bool operator==(const Key& o) const {
            return cache == o.cache && counted == o.counted && single == o.single && table == o.table &&
                   schema == o.schema && query == o.query;
        }
    };
    struct Read {
        // Each text goes with its own parameter list, whose placeholders it holds. countSql stays
        // empty unless the key is counted.
        QByteArray sql, countSql;
        SqlParams params, countParams;
        qint64 offset = 0;
    };

    // Gives null when nothing is kept. The shared pointer keeps the read usable after the lock is
    // released, even if the table is cleared meanwhile.
    std::shared_ptr<const Read> find(const Key& key) {
        QMutexLocker lock(&mutex_);
        return entries_.value(key);
    }
    void keep(const Key& key, std::shared_ptr<const Read> read) {
        QMutexLocker lock(&mutex_);
        // Bounded: reads that never repeat only cost their building. Reads of a replaced schema cache
        // go at once, so that they never keep old caches alive.
        if (entries_.size() >= kMaxEntries ||
            (!entries_.isEmpty() && entries_.cbegin().key().cache != key.cache))
            entries_.clear();
        // Because of the clearing above, the entries here share one snapshot, which is why looking
        // at the first one is enough. If two threads build the same read at once, the later simply
        // replaces the earlier.
        entries_.insert(key, std::move(read));
    }

private:
    static constexpr qsizetype kMaxEntries = 1024;
    QMutex mutex_;
    QHash<Key, std::shared_ptr<const Read>> entries_;
};

// QHash finds this through its argument's namespace, so it must stay beside BuiltReads and out of
// the unnamed namespaces. It covers the same fields as operator==; a hash over a field that
// equality ignored would make equal keys miss each other.
size_t qHash(const BuiltReads::Key& k, size_t seed) {
    return qHashMulti(seed, k.cache.get(), k.schema, k.table, k.query, k.counted, k.single);
}

namespace {

// Takes the statements from BuiltReads or builds and keeps them, then runs them in one read-only
// round trip. The table is looked up only on a miss: a hit has the same snapshot, in which the
// name was already found. An unknown name throws before keep, so a failed build leaves no entry.
GatewayReply readRows(const Context& c, PgConnection& conn, const QString& tableName) {
    const BuiltReads::Key key{c.cache, c.schema, tableName, c.req.query, !c.prefer.count.isEmpty(), c.single};
    std::shared_ptr<const BuiltReads::Read> read = c.reads->find(key);
    if (!read) {
        const Table& t = tableOf(c, tableName);
        const Query q = parseQuery(c.req.query);
        auto built = std::make_shared<BuiltReads::Read>();
        built->sql = buildRead(c, t, q, built->params, false);
        if (key.counted) built->countSql = buildRead(c, t, q, built->countParams, true);
        // Kept with the statements, because the answer needs it and a hit never parses the query.
        built->offset = q.levels.value(QString()).offset.value_or(0);
        c.reads->keep(key, built);
        read = std::move(built);
    }

    // The steps point to the parameters inside read, which therefore has to stay alive until the
    // results are in.
    QList<PgConnection::Step> steps{{read->sql, &read->params, true}};
    if (key.counted) steps.append({read->countSql, &read->countParams, true});
    const QList<PgResult> results = RequestTransaction::oneShot(conn, c.caller, &c.req, true, steps);
    const PgResult& r = results.at(0);
    std::optional<qint64> total;
    // Results come in the order of the steps: the rows are at 0 and the count at 1.
    if (key.counted) total = results.at(1).value(0, 0).toLongLong();

    const qint64 rows = r.value(0, 1).toLongLong();
    const qint64 offset = read->offset;
    // Asking past the end is an error only when the total is known: offset 50 of 20 rows gives
    // 416. Offset 0 on an empty table is an ordinary empty answer.
    if (total && offset > 0 && offset >= *total && rows == 0) {
        return rest_errors::make(416, "PGRST103", "Requested range not satisfiable",
                                 QStringLiteral("An offset of %1 was requested, but there are only %2 rows.")
                                     .arg(offset)
                                     .arg(*total));
    }
    // A single object needs exactly one row, so none and several are refused alike.
    if (c.single && rows != 1) return singleError(rows);
    GatewayReply reply = GatewayReply::json(200, c.single ? r.value(0, 2) : r.value(0, 0));
    if (c.single) reply.setHeader("Content-Type", "application/vnd.pgrst.object+json; charset=utf-8");
    reply.setHeader("Content-Range", contentRange(offset, rows, total));
    // Fewer rows than the total is a partial answer: 10 of 57 turns the 200 into 206.
    if (total && rows < *total) reply.status = 206;
    return reply;
}

// An empty body counts as an empty object: an insert then writes a row of defaults, an update
// changes nothing and a function is called without arguments.
QJsonDocument parseBody(const GatewayRequest& req) {
    const QByteArray body = req.body.trimmed();
    if (body.isEmpty()) return QJsonDocument(QJsonObject());
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || doc.isNull())
        rest_errors::raise(400, "PGRST102", "Empty or invalid json", err.errorString());
    return doc;
}

// One statement of a write, built into its own parameters (a statement may not leave any unused).
using StatementFn = std::function<QByteArray(SqlParams&, Builder&, const QByteArray& alias)>;

// Runs a write, shaping the answer by Prefer and Accept. Each statement is built without RETURNING;
// the rows come back through a CTE when they are asked for.
GatewayReply runWrite(const Context& c, PgConnection& conn, const Table& t,
                      const QList<StatementFn>& statements, const Query& q, int createdStatus) {
    // A request for a single object needs the row back even when return=representation was not
    // sent.
    const bool representation = c.prefer.ret == QLatin1String("representation") || c.single;
    // All built first, then sent with BEGIN and the role switch in one round trip.
    struct Built {
        QByteArray sql;
        SqlParams params;
    };
    // Sized at once and never grown: the steps keep pointers to the params inside, which a
    // reallocation would leave dangling.
    std::vector<Built> built(size_t(statements.size()));
    QList<PgConnection::Step> steps;
    steps.reserve(statements.size());
    for (qsizetype i = 0; i < statements.size(); ++i) {
        Built& s = built[size_t(i)];
        // A fresh Builder per statement starts the aliases and the used levels over, and ties the
        // placeholders to this statement's own parameters.
        Builder b(*c.cache, s.params, q);
        const QByteArray alias = b.nextAlias();
        const QByteArray statement = statements[i](s.params, b, alias);
        // Marks the top level as used. An insert never looks at it, and checkLevelsUsed would
        // otherwise take it for an embed that is not in the select.
        b.level(QString());
        if (representation) {
            QList<QByteArray> innerConds;
            const QByteArray list = b.selectList(t, alias, q.select, QString(), innerConds);
            b.checkLevelsUsed();
            // The CTE's rows take the alias that the written table had, so the select list and the
            // joins of its embeds fit without change. RETURNING names that alias, which keeps an
            // update's _j columns out. The !inner conditions narrow the rows that are returned,
            // not those that are written.
            s.sql = "WITH _w AS (" + statement + " RETURNING " + alias + ".*) SELECT " + aggregate(c.single) +
                    " FROM (SELECT " + list + " FROM _w AS " + alias +
                    (innerConds.isEmpty() ? QByteArray() : " WHERE " + innerConds.join(" AND ")) + ") AS _r";
        } else {
            b.checkLevelsUsed();
            s.sql = statement;
        }
        steps.append({s.sql, &s.params, true});
    }
    // Only an answer that depends on the count needs the commit held back for a second round trip.
    const bool checked = (c.prefer.strict && c.prefer.maxAffected) || c.single;
    QList<PgResult> results;
    // Holds the transaction open while the row count is judged. It stays empty on the one-shot
    // path, where commit or rollback has already gone out with the statements. If something throws
    // before commit, its destructor rolls back.
    std::optional<RequestTransaction> tx;
    if (checked)
        tx.emplace(conn, c.caller, &c.req, false, steps, results);
    else
        results = RequestTransaction::oneShot(conn, c.caller, &c.req, false, steps, c.prefer.rollback);

    qint64 affected = 0;
    QByteArray first;
    QList<QByteArray> parts;
    for (const PgResult& r : results) {
        if (representation) {
            affected += r.value(0, 1).toLongLong();
            first = r.value(0, 2);
            const QByteArray arr = r.value(0, 0);
            // Each statement returned an array of its own; stripping the brackets lets them be
            // joined into one: [{"a":1}] and [{"a":2}] become [{"a":1},{"a":2}]. An empty "[]" is
            // two characters long and is skipped, as it would leave a stray comma.
            if (arr.size() > 2) parts.append(arr.mid(1, arr.size() - 2));
        } else {
            affected += r.affected();
        }
    }
    if (tx) {
        // A limit of 1 with 3 rows affected undoes the write and answers 400; exactly the limit is
        // still allowed.
        if (c.prefer.strict && c.prefer.maxAffected && affected > *c.prefer.maxAffected) {
            tx->rollback();
            return rest_errors::make(400, "PGRST124",
                                     "Query result exceeds max-affected preference constraint",
                                     QStringLiteral("The query affects %1 rows").arg(affected));
        }
        if (c.single && affected != 1) {
            tx->rollback();
            return singleError(affected);
        }
        // With tx=rollback the client gets the answer the write would have had, while the database
        // stays as it was. The one-shot path is given the same wish as an argument.
        if (c.prefer.rollback)
            tx->rollback();
        else
            tx->commit();
    }

    GatewayReply reply;
    if (representation) {
        reply = GatewayReply::json(createdStatus, c.single ? first : "[" + parts.join(",") + "]");
        if (c.single) reply.setHeader("Content-Type", "application/vnd.pgrst.object+json; charset=utf-8");
    } else {
        // Without rows to return, an insert keeps its 201 and the 200 of an update or delete
        // becomes 204.
        reply = GatewayReply::empty(createdStatus == 201 ? 201 : 204);
    }
    reply.setHeader("Content-Range",
                    "*/" + (c.prefer.count.isEmpty() ? QByteArray("*") : QByteArray::number(affected)));
    if (!c.prefer.ret.isEmpty()) reply.setHeader("Preference-Applied", "return=" + c.prefer.ret.toUtf8());
    return reply;
}

// Collects the union of the keys, so rows may differ: {"a":1} and {"b":2} give the columns a and
// b. One column list then serves the whole statement, and a key that a row lacks is read as null.
// doc.array() is empty for an object, so only one of the two parts does any work.
QStringList bodyColumns(const QJsonDocument& doc) {
    QStringList cols;
    auto addKeys = [&cols](const QJsonObject& o) {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!cols.contains(it.key())) cols.append(it.key());
    };
    if (doc.isObject()) addKeys(doc.object());
    for (const auto& v : doc.array()) {
        if (!v.isObject()) rest_errors::raise(400, "PGRST102", "All object keys must match");
        addKeys(v.toObject());
    }
    return cols;
}

// Run before the names are put into SQL, so an unknown column leads to a cache refresh in handle
// instead of a database error.
void checkColumns(const Table& t, const QStringList& cols) {
    for (const QString& col : cols) {
        if (!t.column(col))
            throw UnknownName{
                rest_errors::make(400, "PGRST204",
                                  QStringLiteral("Could not find the '%1' column of '%2' in the schema cache")
                                      .arg(col, t.name)),
                {SchemaRegistry::Miss::Kind::Column, t.schema, t.name, col}};
    }
}

// Splits the body into batches, makes one INSERT per batch (one per row where there are no columns
// to name), and leaves running them and shaping the answer to runWrite, which sends them in a
// single transaction.
GatewayReply insertRows(const Context& c, PgConnection& conn, const QString& tableName) {
    const Table& t = tableOf(c, tableName);
    const Query q = parseQuery(c.req.query);
    const QJsonDocument doc = parseBody(c.req);
    if (!doc.isObject() && !doc.isArray()) rest_errors::raise(400, "PGRST102", "Empty or invalid json");

    // A column gets its default only if the INSERT does not list it; within a shared list a
    // missing key becomes null. That is why missing=default puts each row into a batch of its own.
    QList<QJsonArray> batches;
    if (c.prefer.missingDefault && doc.isArray()) {
        // Each row takes the defaults for its own missing keys.
        for (const auto& v : doc.array()) batches.append(QJsonArray{v});
    } else {
        batches.append(doc.isArray() ? doc.array() : QJsonArray{doc.object()});
    }

    // on_conflict decides the target, and the primary key stands in for an upsert that names none.
    // With neither, ON CONFLICT would have no columns to name, so the request is refused.
    QStringList conflict = q.onConflict;
    const bool upsert = c.prefer.resolution == QLatin1String("merge-duplicates") ||
                        c.prefer.resolution == QLatin1String("ignore-duplicates");
    if (upsert && conflict.isEmpty()) conflict = t.primaryKey;
    checkColumns(t, conflict);
    if (upsert && conflict.isEmpty())
        rest_errors::raise(400, "PGRST100", "on_conflict is needed for a table without a primary key");
    const bool ignore = c.prefer.resolution == QLatin1String("ignore-duplicates");

    QList<StatementFn> statements;
    for (const QJsonArray& batch : batches) {
        // An empty array in the body leaves no statement to run.
        if (batch.isEmpty()) continue;
        // The columns parameter, when given, sets the list, and other keys in the body are
        // ignored. With missing=default the row's own keys decide, since a listed column could not
        // take its default.
        const QStringList cols =
            q.columns.isEmpty() || c.prefer.missingDefault ? bodyColumns(QJsonDocument(batch)) : q.columns;
        checkColumns(t, cols);
        // The body's own text when it is the whole batch: a JSON round trip would turn its numbers into
        // doubles (0.1234567890123456789, 1.10) and change what is stored.
        const QByteArray rows = batches.size() > 1 ? QJsonDocument(batch).toJson(QJsonDocument::Compact)
                                : doc.isArray()    ? c.req.body.trimmed()
                                                   : "[" + c.req.body.trimmed() + "]";
        // DEFAULT VALUES writes one row per statement, so [{},{}] needs two statements. With
        // columns, one statement takes the whole batch.
        const int copies = cols.isEmpty() ? int(batch.size()) : 1;
        for (int i = 0; i < copies; ++i) {
            // Run later by runWrite, once the statement's parameters exist. The lists are captured
            // by value, as they end with this loop; t is a reference into the snapshot that the
            // Context holds.
            statements.append(
                [&t, cols, rows, upsert, ignore, conflict](SqlParams& params, Builder&, const QByteArray& a) {
                    // The JSON is bound as one parameter and Postgres converts it to the table's
                    // own row type: columns a and b give INSERT INTO t AS _t1 (a, b) SELECT a, b
                    // FROM json_populate_recordset(NULL::t, p1::json).
                    QList<QByteArray> idents;
                    for (const QString& col : cols) idents.append(ident(col));
                    QByteArray sql = "INSERT INTO " + qualified(t.schema, t.name) + " AS " + a;
                    if (cols.isEmpty())
                        sql += " DEFAULT VALUES";
                    else
                        sql += " (" + idents.join(", ") + ") SELECT " + idents.join(", ") +
                               " FROM json_populate_recordset(NULL::" + qualified(t.schema, t.name) + ", " +
                               params.add(rows) + "::json)";
                    if (upsert) {
                        QList<QByteArray> keys;
                        for (const QString& k : conflict) keys.append(ident(k));
                        sql += " ON CONFLICT (" + keys.join(", ") + ")";
                        // The conflict columns are equal already and are left out of SET: columns
                        // id and name with a conflict on id give DO UPDATE SET name =
                        // EXCLUDED.name. If just the key was sent, SET would be empty and invalid,
                        // so DO NOTHING takes its place. Rows skipped that way are not returned by
                        // RETURNING and do not count as affected.
                        QList<QByteArray> sets;
                        for (const QString& col : cols)
                            if (!conflict.contains(col))
                                sets.append(ident(col) + " = EXCLUDED." + ident(col));
                        if (ignore || sets.isEmpty())
                            sql += " DO NOTHING";
                        else
                            sql += " DO UPDATE SET " + sets.join(", ");
                    }
                    return sql;
                });
        }
    }
    GatewayReply r = runWrite(c, conn, t, statements, q, 201);
    if (upsert) {
        // runWrite may have set the header for return already, so the resolution is appended:
        // "return=minimal, resolution=merge-duplicates".
        const QByteArray applied = r.header("Preference-Applied");
        r.setHeader("Preference-Applied", (applied.isEmpty() ? QByteArray() : applied + ", ") +
                                              "resolution=" + c.prefer.resolution.toUtf8());
    }
    return r;
}

GatewayReply updateRows(const Context& c, PgConnection& conn, const QString& tableName) {
    const Table& t = tableOf(c, tableName);
    const Query q = parseQuery(c.req.query);
    const QJsonDocument doc = parseBody(c.req);
    if (!doc.isObject()) rest_errors::raise(400, "PGRST102", "An update needs one JSON object");
    const QStringList cols = bodyColumns(doc);
    checkColumns(t, cols);
    // An UPDATE with an empty SET list is not valid SQL, so this is answered without asking the
    // database.
    if (cols.isEmpty()) {
        // Nothing to set: no row changes.
        const bool representation = c.prefer.ret == QLatin1String("representation");
        return representation ? GatewayReply::json(200, QByteArray("[]")) : GatewayReply::empty(204);
    }
    // As sent, for the same reason as an insert's rows.
    const QByteArray values = c.req.body.trimmed();
    // The new values come from a one-row subquery typed like the table: UPDATE t AS _t1 SET a =
    // _j.a FROM (...) AS _j WHERE ... . As _j has just one row, each matching row is updated once.
    // SET lists only the keys that were sent, since the other columns of _j are null and would
    // wipe stored values.
    StatementFn make = [&t, cols, values](SqlParams& params, Builder& b, const QByteArray& a) {
        const QList<QByteArray> where = b.conditions(t, a, b.level(QString()));
        QList<QByteArray> sets;
        for (const QString& col : cols) sets.append(ident(col) + " = _j." + ident(col));
        return "UPDATE " + qualified(t.schema, t.name) + " AS " + a + " SET " + sets.join(", ") +
               " FROM (SELECT * FROM json_populate_record(NULL::" + qualified(t.schema, t.name) + ", " +
               params.add(values) + "::json)) AS _j" +
               (where.isEmpty() ? QByteArray() : " WHERE " + where.join(" AND "));
    };
    return runWrite(c, conn, t, {make}, q, 200);
}

GatewayReply deleteRows(const Context& c, PgConnection& conn, const QString& tableName) {
    const Table& t = tableOf(c, tableName);
    const Query q = parseQuery(c.req.query);
    // Without filters there is no WHERE, and the statement covers the table as far as the caller's
    // role allows.
    StatementFn make = [&t](SqlParams&, Builder& b, const QByteArray& a) {
        const QList<QByteArray> where = b.conditions(t, a, b.level(QString()));
        return "DELETE FROM " + qualified(t.schema, t.name) + " AS " + a +
               (where.isEmpty() ? QByteArray() : " WHERE " + where.join(" AND "));
    };
    return runWrite(c, conn, t, {make}, q, 200);
}

// ---- procedures

const Function& resolveFunction(const Context& c, const QString& name, const QStringList& given,
                                bool wholeBody) {
    // An overload matches if each given name is one of its arguments and each argument without a
    // default is given. For f(a, b default 1), the names {a} and {a, b} match, while {b} and {a,
    // c} do not. A function that takes the whole body matches any body, whatever its keys. Exactly
    // one match is called; none may mean a stale cache and throws UnknownName, several are refused
    // as ambiguous.
    QList<const Function*> matches;
    for (const Function* f : c.cache->functions(c.schema, name)) {
        if (f->takesWholeBody() && wholeBody) {
            matches.append(f);
            continue;
        }
        bool ok = true;
        for (const QString& g : given) {
            bool known = false;
            for (const auto& a : f->arguments) known = known || a.name == g;
            ok = ok && known;
        }
        for (const auto& a : f->arguments) ok = ok && (a.hasDefault || given.contains(a.name));
        if (ok) matches.append(f);
    }
    if (matches.size() == 1) return *matches.first();
    if (matches.isEmpty()) {
        QStringList sorted = given;
        sorted.sort();
        throw UnknownName{
            rest_errors::make(
                404, "PGRST202",
                QStringLiteral("Could not find the function %1.%2(%3) in the schema cache")
                    .arg(c.schema, name, sorted.join(", ")),
                QStringLiteral(
                    "Searched for the function %1.%2 with parameters %3 or with a single unnamed json/jsonb "
                    "parameter, but no matches were found in the schema cache.")
                    .arg(c.schema, name, sorted.join(", "))),
            {SchemaRegistry::Miss::Kind::Function, c.schema, name, {}}};
    }
    rest_errors::raise(
        300, "PGRST203",
        QStringLiteral("Could not choose the best candidate function between: %1.%2").arg(c.schema, name));
}

GatewayReply callFunction(const Context& c, PgConnection& conn, const QString& name) {
    // GET and HEAD run in a read-only transaction; a function that tries to write there fails with
    // SQLSTATE 25006, which statusOf turns into 405.
    const bool readOnly = c.req.method == "GET" || c.req.method == "HEAD";
    QJsonObject args;
    QByteArray wholeBody;
    QStringList given;
    QStringList argNames;
    // Gathers the argument names of all overloads, because the query keys must be sorted into
    // arguments and filters before an overload can be chosen.
    for (const Function* f : c.cache->functions(c.schema, name))
        for (const auto& a : f->arguments) argNames.append(a.name);
    if (readOnly) {
        for (const auto& [k, v] : c.req.query) {
            // If a key is repeated, its first value becomes the argument. With an argument id,
            // ?id=5&name=eq.x passes id and leaves name as a filter on the result.
            if (argNames.contains(k) && !given.contains(k)) {
                args.insert(k, v);
                given.append(k);
            }
        }
    } else {
        const QJsonDocument doc = parseBody(c.req);
        wholeBody = c.req.body.trimmed().isEmpty() ? QByteArray("{}") : c.req.body;
        // An array or another non-object names no arguments, so it can match only a function that
        // takes the whole body or one whose arguments have defaults throughout.
        if (doc.isObject()) {
            args = doc.object();
            given = args.keys();
        }
    }
    const Function& f = resolveFunction(c, name, given, !readOnly);
    // Query keys that are not arguments are filters, order and paging on the result.
    const Query q = parseQuery(c.req.query, readOnly ? given : QStringList());

    SqlParams params;
    Builder b(*c.cache, params, q);
    const QByteArray a = b.nextAlias();
    QByteArray callArgs, from;
    if (f.takesWholeBody() && !readOnly) {
        // The cast uses the type from the schema cache, never text from the request.
        // takesWholeBody has to imply at least one argument.
        callArgs = params.add(wholeBody) + "::" + f.arguments[0].type.toUtf8();
    } else if (!given.isEmpty()) {
        // The arguments travel as one JSON parameter that Postgres unpacks by type: a and b give
        // json_to_record(p1::json) AS _a(a integer, b text) CROSS JOIN LATERAL f(a := _a.a, b :=
        // _a.b). An argument that was not given is left out of the call, so that its default
        // applies.
        QList<QByteArray> defs, named;
        for (const auto& arg : f.arguments) {
            if (!given.contains(arg.name)) continue;
            defs.append(ident(arg.name) + ' ' + arg.type.toUtf8());
            named.append(ident(arg.name) + " := _a." + ident(arg.name));
        }
        callArgs = named.join(", ");
        // A body goes as sent (its numbers exact); query arguments are written as JSON here.
        const QByteArray record = readOnly ? QJsonDocument(args).toJson(QJsonDocument::Compact) : wholeBody;
        from = "json_to_record(" + params.add(record) + "::json) AS _a(" + defs.join(", ") +
               ") CROSS JOIN LATERAL ";
    }
    const QByteArray call = qualified(f.schema, f.name) + "(" + callArgs + ")";

    QByteArray sql;
    bool rowsResult = false;
    if (f.returns == Function::Returns::Void) {
        sql = "SELECT 1 FROM " + from + "(SELECT " + call + ") AS " + a;
    } else if (f.returns == Function::Returns::Scalar) {
        if (f.returnsSet) {
            // The alias list names the function's one column _v. The set is folded into an array
            // with its count beside it, in the same first two columns as aggregate, but without a
            // third.
            sql = "SELECT coalesce(json_agg(" + a + "._v), '[]')::text, count(*) FROM " + from + call +
                  " AS " + a + "(_v)";
            rowsResult = true;
        } else {
            // to_json of an SQL NULL is NULL as well, so coalesce supplies the JSON text null.
            sql = "SELECT coalesce(to_json(" + a + "._v)::text, 'null') FROM " + from + call + " AS " + a +
                  "(_v)";
        }
    } else {
        // Rows: build a pseudo-table from the result's columns so that filters and select names are checked.
        Table out;
        // Takes the part after the last dot, so "public.items" is looked up as "items". When the
        // result is a known table, its real schema and name let embeds find their foreign keys;
        // otherwise the function's own name and output columns stand in.
        const Table* real = c.cache->table(c.schema, f.returnType.section('.', -1));
        if (real && f.returns == Function::Returns::Composite) {
            out = *real;
        } else {
            out.schema = f.schema;
            out.name = f.name;
            out.columns = f.outColumns;
        }
        // With no known columns there is nothing to check names against, and Postgres itself wants
        // a column list for a bare record.
        if (out.columns.isEmpty())
            rest_errors::raise(400, "PGRST100", "procedures returning bare records are not supported");
        const Level& top = b.level(QString());
        QList<QByteArray> innerConds;
        const QByteArray list = b.selectList(out, a, q.select, QString(), innerConds);
        const QList<QByteArray> where = b.conditions(out, a, top) + innerConds;
        b.checkLevelsUsed();
        // The same shape as buildRead, with the call in the table's place. The first element is
        // also needed for a function that returns one row and no set, since that is answered as an
        // object.
        sql = "SELECT " + aggregate(c.single || !f.returnsSet) + " FROM (SELECT " + list + " FROM " + from +
              call + " AS " + a + (where.isEmpty() ? QByteArray() : " WHERE " + where.join(" AND ")) +
              b.orderBy(out, a, top.order) + b.paging(top) + ") AS _r";
        rowsResult = true;
    }

    // Also true for Void, but rowsResult is false there and keeps asObject false.
    const bool composite = f.returns != Function::Returns::Scalar;
    const bool asObject = rowsResult && (c.single || (composite && !f.returnsSet));
    PgResult r;
    if (readOnly || !asObject) {
        // Nothing to check before the end: one round trip.
        r = RequestTransaction::oneShot(conn, c.caller, &c.req, readOnly, {{sql, &params, true}},
                                        c.prefer.rollback)
                .at(0);
    } else {
        QList<PgResult> results;
        // The function may have changed data, so the commit waits until the result is known to be
        // one row; otherwise the rollback undoes what it did.
        RequestTransaction tx(conn, c.caller, &c.req, readOnly, {{sql, &params, true}}, results);
        r = results.at(0);
        if (r.value(0, 1).toLongLong() != 1) {
            tx.rollback();
            return singleError(r.value(0, 1).toLongLong());
        }
        if (c.prefer.rollback)
            tx.rollback();
        else
            tx.commit();
    }
    if (f.returns == Function::Returns::Void) return GatewayReply::empty(204);
    if (!rowsResult) return GatewayReply::json(200, r.rows() ? r.value(0, 0) : QByteArray("null"));
    const qint64 rows = r.value(0, 1).toLongLong();
    // For reads this is where the row count is checked; there is nothing to undo, so it can wait
    // until after the transaction.
    if (asObject && rows != 1) return singleError(rows);
    // A row has its first element ready in column 2. A scalar set has no such column, but with
    // exactly one element the brackets can simply be cut off: "[42]" becomes "42".
    GatewayReply reply = GatewayReply::json(
        200, asObject ? (composite ? r.value(0, 2) : r.value(0, 0).mid(1, r.value(0, 0).size() - 2))
                      : r.value(0, 0));
    if (c.single) reply.setHeader("Content-Type", "application/vnd.pgrst.object+json; charset=utf-8");
    reply.setHeader(
        "Content-Range",
        contentRange(0, rows, c.prefer.count.isEmpty() ? std::nullopt : std::optional<qint64>(rows)));
    return reply;
}

}  // namespace

// The built reads belong to the handler, so they are shared by the requests it serves.
RestHandler::RestHandler(const GatewaySettings& settings, SchemaRegistry& schemas)
    : settings_(settings), schemas_(schemas), reads_(std::make_unique<BuiltReads>()) {}

// Defined here because destroying the unique_ptr needs the complete BuiltReads.
RestHandler::~RestHandler() = default;

// Settles the caller first, so a refused key or token is answered before the connection is used.
// Connection failures are thrown on to the caller and not turned into a reply.
GatewayReply RestHandler::handle(const GatewayRequest& req, PgConnection& conn) {
    const Caller::Check check = Caller::resolve(req, settings_);
    if (!check.ok()) return rest_errors::fromCallerCheck(check);

    // Cuts the prefix off by length without comparing it, so the path must already be known to
    // start with it.
    const QByteArray rest = req.rawPath.mid(int(qstrlen("/rest/v1")));
    QList<QByteArray> segments = rest.split('/');
    // Doubled and trailing slashes leave empty segments; without them /rest/v1/items/ is the same
    // as /rest/v1/items.
    segments.removeAll(QByteArray());
    if (segments.isEmpty())
        return GatewayReply::json(
            200, QJsonObject{{"swagger", "2.0"}, {"info", QJsonObject{{"title", "velkaro"}}}});
    const bool isRpc = segments.size() == 2 && segments[0] == "rpc";
    if (segments.size() > 1 && !isRpc)
        return rest_errors::make(404, "PGRST125", "Invalid path specified in request URL");
    // Decoded after the split, so an encoded slash in a name does not divide it.
    const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(segments.last()));

    const bool reading = req.method == "GET" || req.method == "HEAD";
    // Reads name their schema in Accept-Profile, other methods in Content-Profile. Without the
    // header the first configured schema applies, so that list must not be empty.
    QString schema = QString::fromUtf8(req.header(reading ? "accept-profile" : "content-profile"));
    if (schema.isEmpty()) schema = schemas_.schemas().first();
    if (!schemas_.schemas().contains(schema))
        return rest_errors::make(406, "PGRST106",
                                 "The schema must be one of the following: " + schemas_.schemas().join(", "));

    Context c{req,
              check.caller,
              schema,
              parsePrefer(req.header("prefer")),
              wantsObject(req),
              schemas_.current(conn),
              reads_.get()};
    // At most two attempts. Repeating is harmless even for writes, because UnknownName is thrown
    // while the SQL is being built, before a statement of the request has been sent.
    for (int attempt = 0;; ++attempt) {
        try {
            if (isRpc) {
                if (req.method != "GET" && req.method != "HEAD" && req.method != "POST")
                    return rest_errors::make(405, "PGRST117",
                                             "Unsupported HTTP method: " + QString::fromUtf8(req.method));
                GatewayReply r = callFunction(c, conn, name);
                // HEAD runs the function just as GET does and keeps the headers, dropping the body
                // alone.
                if (req.method == "HEAD") r.body.clear();
                return r;
            }
            if (reading) return readRows(c, conn, name);
            if (req.method == "POST") return insertRows(c, conn, name);
            if (req.method == "PATCH") return updateRows(c, conn, name);
            if (req.method == "DELETE") return deleteRows(c, conn, name);
            return rest_errors::make(405, "PGRST117",
                                     "Unsupported HTTP method: " + QString::fromUtf8(req.method));
        } catch (const UnknownName& e) {
            if (attempt > 0) return e.reply;
            // The name may be newer than the cache.
            std::shared_ptr<const SchemaCache> fresher;
            try {
                fresher = schemas_.refreshFor(conn, e.miss);
            } catch (const PgError& lookup) {
                // A name the catalogue cannot even be asked about (a NUL byte) names nothing.
                if (lookup.isConnectionFailure()) throw;
                return e.reply;
            }
            // Null means there is no fresher snapshot to try, so the first attempt's answer
            // stands.
            if (!fresher) return e.reply;
            // Nothing refers to the old snapshot any more: the exception has unwound the attempt
            // and carries its reply and names by value.
            c.cache = fresher;
        } catch (const ParseError& e) {
            return rest_errors::make(400, "PGRST100", e.message,
                                     e.details.isEmpty() ? QJsonValue() : QJsonValue(e.details));
        } catch (const PgError& e) {
            if (e.isConnectionFailure()) throw;
            // The role matters for a denied privilege, which gives 401 to anon and 403 to others.
            return rest_errors::fromPg(e, check.caller.role);
        }
    }
}
