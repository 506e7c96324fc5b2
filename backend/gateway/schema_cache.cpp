/*
 * Reads the tables, foreign keys and functions of the exposed schemas from PostgreSQL's system
 * catalogue into one snapshot, and shares it between requests. The load runs three queries with
 * the same schema list and decodes the JSON arrays that they return for columns, keys and
 * arguments. The registry publishes a snapshot through an atomic pointer only after it is
 * complete, and replaces it as a whole, so pointers into an older one stay good while a request
 * still holds its shared pointer. A request that misses a name asks the catalogue about that name
 * first, and a reload follows only if the name exists there or if there is no single name to ask
 * for.
 */
#include "backend/gateway/schema_cache.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "backend/gateway/pg_connection.h"
#include "backend/gateway/sql_text.h"

namespace {

// Text that does not parse, or that holds something other than an array, gives an empty array and
// no error, so the callers simply see no entries.
QJsonArray arrayOf(const QByteArray& text) {
    return QJsonDocument::fromJson(text).array();
}

QStringList namesOf(const QByteArray& text) {
    QStringList out;
    for (const auto& v : arrayOf(text)) out.append(v.toString());
    return out;
}

// A key that is absent reads as false. The query for composite results sends only name and type,
// so those columns come out with isArray and hasDefault unset.
QList<SchemaCache::Column> columnsOf(const QByteArray& text) {
    QList<SchemaCache::Column> out;
    for (const auto& v : arrayOf(text)) {
        const QJsonObject o = v.toObject();
        out.append({o.value("name").toString(), o.value("type").toString(), o.value("array").toBool(),
                    o.value("default").toBool()});
    }
    return out;
}

// The control character between the parts keeps pairs apart that would otherwise join to the same
// text, such as "a" with "bc" and "ab" with "c".
QString key(const QString& schema, const QString& name) {
    return schema + QChar(0x1f) + name;
}

// The kinds are ordinary tables, views, materialized views, foreign tables and partitioned tables.
// Identity and generated columns count as having a default, since an insert may leave them out.
// The primary key is listed in key order, not in column order, and is '[]' where there is none, as
// for a view. The order of the select list is the order of the indices in load().
const char* tablesSql = R"SQL(
SELECT n.nspname, c.relname,
  (SELECT coalesce(json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod),
        'array', t.typcategory = 'A',
        'default', a.atthasdef OR a.attidentity <> '' OR a.attgenerated <> '') ORDER BY a.attnum), '[]')
     FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid
    WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped)::text,
  (SELECT coalesce(json_agg(a.attname ORDER BY k.ord), '[]')
     FROM pg_constraint pk CROSS JOIN LATERAL unnest(pk.conkey) WITH ORDINALITY k(attnum, ord)
     JOIN pg_attribute a ON a.attrelid = pk.conrelid AND a.attnum = k.attnum
    WHERE pk.conrelid = c.oid AND pk.contype = 'p')::text
FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = ANY($1) AND c.relkind IN ('r', 'v', 'm', 'f', 'p')
)SQL";

// Both ends must lie in exposed schemas. Numbering conkey and confkey by position keeps the pairs
// aligned: FOREIGN KEY (a, b) REFERENCES t (x, y) gives ["a","b"] and ["x","y"], so that a pairs
// with x and b with y.
const char* foreignKeysSql = R"SQL(
SELECT con.conname, n1.nspname, c1.relname, n2.nspname, c2.relname,
  (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.conkey) WITH ORDINALITY k(attnum, ord)
     JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum)::text,
  (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.confkey) WITH ORDINALITY k(attnum, ord)
     JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.attnum)::text
FROM pg_constraint con
JOIN pg_class c1 ON c1.oid = con.conrelid JOIN pg_namespace n1 ON n1.oid = c1.relnamespace
JOIN pg_class c2 ON c2.oid = con.confrelid JOIN pg_namespace n2 ON n2.oid = c2.relnamespace
WHERE con.contype = 'f' AND n1.nspname = ANY($1) AND n2.nspname = ANY($1)
)SQL";

// Extension functions (pgcrypto's) and trigger functions are not procedures anybody may call.
const char* functionsSql = R"SQL(
SELECT n.nspname, p.proname, p.proretset, p.provolatile::text,
  CASE WHEN p.prorettype = 'void'::regtype THEN 'v' WHEN t.typtype = 'c' THEN 'c'
       WHEN p.prorettype = 'record'::regtype THEN 'r' ELSE 's' END,
  p.pronargdefaults,
  (SELECT coalesce(json_agg(json_build_object('name', a.name, 'type', format_type(a.type, NULL), 'mode', a.mode::text)
                   ORDER BY a.ord), '[]')
     FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]),
                 coalesce(p.proargmodes,
                          array_fill('i'::"char", ARRAY[cardinality(coalesce(p.proallargtypes, p.proargtypes::oid[]))])),
                 coalesce(p.proargnames,
                          array_fill(''::text, ARRAY[cardinality(coalesce(p.proallargtypes, p.proargtypes::oid[]))])))
          WITH ORDINALITY AS a(type, mode, name, ord))::text,
  CASE WHEN t.typtype = 'c' THEN
    (SELECT coalesce(json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod))
                     ORDER BY a.attnum), '[]')
       FROM pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped)::text END,
  format_type(p.prorettype, NULL)
FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type t ON t.oid = p.prorettype
WHERE n.nspname = ANY($1) AND p.prokind = 'f'
  AND p.prorettype NOT IN ('trigger'::regtype, 'event_trigger'::regtype)
  AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                  AND d.deptype = 'e')
)SQL";

}  // namespace

// The match is exact, case included. The pointer leads into this table's own list, so it lasts
// only as long as the table does.
const SchemaCache::Column* SchemaCache::Table::column(const QString& n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

// True for f(json) but not for f(data json): with a name, the argument is one that a request can
// address by that name.
bool SchemaCache::Function::takesWholeBody() const {
    return arguments.size() == 1 && arguments[0].name.isEmpty() &&
           (arguments[0].type == QLatin1String("json") || arguments[0].type == QLatin1String("jsonb"));
}

// The snapshot is built in a local object, so an exception from one of the queries leaves the
// registry's current one as it was.
std::shared_ptr<const SchemaCache> SchemaCache::load(PgConnection& conn, const QStringList& schemas) {
    auto cache = std::make_shared<SchemaCache>();
    SqlParams p;
    // One array literal such as {"public","api"} serves as $1 in all three queries, whatever the
    // number of schemas.
    p.add(sql_text::arrayLiteral(schemas));

    const PgResult tables = conn.exec(tablesSql, p);
    for (int i = 0; i < tables.rows(); ++i) {
        Table t;
        t.schema = tables.text(i, 0);
        t.name = tables.text(i, 1);
        t.columns = columnsOf(tables.value(i, 2));
        t.primaryKey = namesOf(tables.value(i, 3));
        cache->tables_.insert(key(t.schema, t.name), t);
    }

    const PgResult fks = conn.exec(foreignKeysSql, p);
    for (int i = 0; i < fks.rows(); ++i) {
        // The query lists both tables before the two column lists, while ForeignKey groups its
        // fields by end; hence the indices run 0, 1, 2, 5, 3, 4, 6.
        cache->foreignKeys_.append({fks.text(i, 0), fks.text(i, 1), fks.text(i, 2), namesOf(fks.value(i, 5)),
                                    fks.text(i, 3), fks.text(i, 4), namesOf(fks.value(i, 6))});
    }

    const PgResult fns = conn.exec(functionsSql, p);
    for (int i = 0; i < fns.rows(); ++i) {
        Function f;
        f.schema = fns.text(i, 0);
        f.name = fns.text(i, 1);
        f.returnsSet = fns.boolean(i, 2);
        f.volatility = fns.value(i, 3).at(0);
        // The letter comes from the query's CASE, which tests void first, then composite types,
        // then record; what is left counts as scalar.
        const char kind = fns.value(i, 4).at(0);
        f.returns = kind == 'v'   ? Function::Returns::Void
                    : kind == 'c' ? Function::Returns::Composite
                    : kind == 'r' ? Function::Returns::Record
                                  : Function::Returns::Scalar;
        const int defaults = fns.value(i, 5).toInt();
        QList<Argument> inputs;
        for (const auto& v : arrayOf(fns.value(i, 6))) {
            const QJsonObject a = v.toObject();
            const QString mode = a.value("mode").toString();
            // The modes are i for IN, o for OUT, b for INOUT, v for VARIADIC and t for a TABLE
            // column. An INOUT argument passes both tests, so it is listed as an input and as a
            // result column.
            if (mode == QLatin1String("i") || mode == QLatin1String("b") || mode == QLatin1String("v"))
                inputs.append({a.value("name").toString(), a.value("type").toString(), false});
            if (mode == QLatin1String("o") || mode == QLatin1String("b") || mode == QLatin1String("t"))
                f.outColumns.append({a.value("name").toString(), a.value("type").toString(), false, false});
        }
        // PostgreSQL allows defaults only on the last input arguments and stores just their
        // number, so they are marked from the end. For f(a, b DEFAULT 1, c DEFAULT 2) the number
        // is 2: d = 0 marks c and d = 1 marks b.
        for (int d = 0; d < defaults && d < inputs.size(); ++d)
            inputs[inputs.size() - 1 - d].hasDefault = true;
        f.arguments = inputs;
        // The attributes of the composite type replace whatever the argument loop collected,
        // because they are the columns that a caller gets back.
        if (f.returns == Function::Returns::Composite) f.outColumns = columnsOf(fns.value(i, 7));
        f.returnType = fns.text(i, 8);
        // A multi-hash keeps overloads side by side under one key, where a plain hash would keep
        // only the last.
        cache->functions_.insert(key(f.schema, f.name), f);
    }
    return cache;
}

// The pointer is good for as long as the caller holds the snapshot's shared pointer; null means
// that the name is not exposed.
const SchemaCache::Table* SchemaCache::table(const QString& schema, const QString& name) const {
    auto it = tables_.constFind(key(schema, name));
    return it == tables_.cend() ? nullptr : &it.value();
}

// Equal keys are adjacent in a QMultiHash, so the walk starts at the first overload and stops at
// the first other key. An unknown name gives an empty list.
QList<const SchemaCache::Function*> SchemaCache::functions(const QString& schema, const QString& name) const {
    QList<const Function*> out;
    const QString k = key(schema, name);
    for (auto it = functions_.constFind(k); it != functions_.cend() && it.key() == k; ++it)
        out.append(&it.value());
    return out;
}

std::shared_ptr<const SchemaCache> SchemaRegistry::current(PgConnection& conn) {
    if (auto cache = cache_.load()) return cache;
    QMutexLocker lock(&mutex_);
    // Looked at again under the lock: of several first requests, one loads and those that waited
    // find its result here.
    auto cache = cache_.load();
    if (!cache) {
        cache = SchemaCache::load(conn, schemas_);
        loadedAt_ = std::chrono::steady_clock::now();
        cache_.store(cache);
    }
    return cache;
}

// Null tells the caller that a retry would fail in the same way. A non-null result may come from
// this call's reload or from one that another request has just finished.
std::shared_ptr<const SchemaCache> SchemaRegistry::refreshFor(PgConnection& conn, const Miss& miss) {
    {
        // Another request may have reloaded since this one took its cache.
        const auto cache = cache_.load();
        if (cache && knows(*cache, miss)) return cache;
    }
    SqlParams p;
    p.add(miss.schema);
    p.add(miss.table);
    bool exists = false;
    // Only what a reload would bring into the cache counts: tables and views, not indexes, sequences
    // or types; user columns, not system ones (ctid, xmin…).
    switch (miss.kind) {
        case Miss::Kind::Table:
            exists =
                conn.exec(
                        "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                        " WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'v', 'm', 'f', 'p')",
                        p)
                    .rows() > 0;
            break;
        case Miss::Kind::Column:
            p.add(miss.column);
            exists = conn.exec(
                             "SELECT 1 FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
                             " JOIN pg_namespace n ON n.oid = c.relnamespace"
                             " WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = $3 AND a.attnum > 0"
                             " AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'm', 'f', 'p')",
                             p)
                         .rows() > 0;
            break;
        case Miss::Kind::Function:
            // Known by name already: only wrong arguments, unless an overload is new.
            exists = conn.exec(
                             "SELECT 1 FROM pg_proc f JOIN pg_namespace n ON n.oid = f.pronamespace"
                             " WHERE n.nspname = $1 AND f.proname = $2 AND f.prokind = 'f'",
                             p)
                         .rows() > 0;
            break;
        case Miss::Kind::Other:
            // There is no single name to look up, so only the reload interval below holds these
            // back.
            exists = true;
            break;
    }
    if (!exists) return nullptr;
    QMutexLocker lock(&mutex_);
    auto cache = cache_.load();
    // Repeated after the wait for the lock, since the request that held it may have brought in the
    // same name.
    if (cache && knows(*cache, miss)) return cache;
    // A table or column that passed the look-up above is brought in by a reload, and the requests
    // missing it at the same moment share that one. Names that exist but stay refused after a reload
    // (a known procedure with wrong arguments, a relationship) reload at most once per interval.
    const auto now = std::chrono::steady_clock::now();
    const bool limited =
        miss.kind == Miss::Kind::Other ||
        (miss.kind == Miss::Kind::Function && cache && !cache->functions(miss.schema, miss.table).isEmpty());
    // With the interval of 1000 ms, a call with wrong arguments 400 ms after the last load gets
    // null, and one after 1200 ms reloads. A function whose name the cache lacks is not limited,
    // because the reload brings it in.
    if (limited && cache && now - loadedAt_ < reloadInterval) return nullptr;
    cache = SchemaCache::load(conn, schemas_);
    loadedAt_ = now;
    cache_.store(cache);
    return cache;
}

// For functions and other misses the answer is false even when the name is cached, which sends
// refreshFor on to its catalogue check and its interval.
bool SchemaRegistry::knows(const SchemaCache& cache, const Miss& miss) {
    switch (miss.kind) {
        case Miss::Kind::Table:
            return cache.table(miss.schema, miss.table) != nullptr;
        case Miss::Kind::Column: {
            const SchemaCache::Table* t = cache.table(miss.schema, miss.table);
            return t && t->column(miss.column);
        }
        case Miss::Kind::Function:
        case Miss::Kind::Other:
            return false;
    }
    return false;
}
