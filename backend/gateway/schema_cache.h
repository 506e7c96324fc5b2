#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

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

// The current cache, shared by the workers, reloaded when a request names something it does not know
// (a table created after start), at most every few hundred milliseconds.
class SchemaRegistry {
public:
    explicit SchemaRegistry(QStringList schemas) : schemas_(std::move(schemas)) {}
    std::shared_ptr<const SchemaCache> current(PgConnection& conn);
    // Returns a fresher cache, or the same one when it was loaded a moment ago.
    std::shared_ptr<const SchemaCache> refresh(PgConnection& conn);
    const QStringList& schemas() const { return schemas_; }

private:
    QStringList schemas_;
    QMutex mutex_;
    std::shared_ptr<const SchemaCache> cache_;
    std::chrono::steady_clock::time_point loadedAt_;
};
