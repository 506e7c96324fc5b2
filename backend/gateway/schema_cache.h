#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>

class PgConnection;

// What the catalogue says about the exposed schemas. Every name in a request is looked up here before it
// reaches SQL; a name that is not found is refused.
class SchemaCache {
public:
    struct Column {
        QString name;
        QString type;  // as format_type writes it
        bool isArray = false;
        bool hasDefault = false;
    };
    struct Table {
        QString schema, name;
        QList<Column> columns;
        QStringList primaryKey;
        const Column* column(const QString& n) const;
    };
    struct ForeignKey {
        QString name;
        QString fromSchema, fromTable;
        QStringList fromColumns;
        QString toSchema, toTable;
        QStringList toColumns;
    };
    struct Argument {
        QString name, type;
        bool hasDefault = false;
    };
    struct Function {
        enum class Returns { Scalar, Composite, Record, Void };
        QString schema, name;
        QList<Argument> arguments;  // input arguments in order
        bool returnsSet = false;
        Returns returns = Returns::Scalar;
        char volatility = 'v';
        QList<Column> outColumns;  // for composite and OUT/TABLE results
        QString returnType;
        bool takesWholeBody() const;
    };

    static std::shared_ptr<const SchemaCache> load(PgConnection& conn, const QStringList& schemas);

    const Table* table(const QString& schema, const QString& name) const;
    QList<const Function*> functions(const QString& schema, const QString& name) const;
    const QList<ForeignKey>& foreignKeys() const { return foreignKeys_; }

private:
    QHash<QString, Table> tables_;
    QMultiHash<QString, Function> functions_;
    QList<ForeignKey> foreignKeys_;
};

// The current cache, shared by the workers, reloaded when a request names something that the cache does
// not know but the catalogue does (a table created after start).
class SchemaRegistry {
public:
    // A name a request used that the cache does not have.
    struct Miss {
        enum class Kind { Other, Table, Column, Function } kind = Kind::Other;
        QString schema, table, column;
    };

    explicit SchemaRegistry(QStringList schemas) : schemas_(std::move(schemas)) {}
    std::shared_ptr<const SchemaCache> current(PgConnection& conn);
    // A reloaded cache when the catalogue now has what was missed (looked up cheaply first, so that
    // made-up names never cause reloads); null when retrying cannot help.
    std::shared_ptr<const SchemaCache> refreshFor(PgConnection& conn, const Miss& miss);
    const QStringList& schemas() const { return schemas_; }
    static constexpr std::chrono::milliseconds reloadInterval{1000};

private:
    // Whether `cache` has the name that was missed (functions: never sure, arguments may differ).
    static bool knows(const SchemaCache& cache, const Miss& miss);

    QStringList schemas_;
    QMutex mutex_;  // held to load or replace the cache; reading it takes no lock
    std::atomic<std::shared_ptr<const SchemaCache>> cache_;
    std::chrono::steady_clock::time_point loadedAt_;
};
