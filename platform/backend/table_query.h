#pragma once

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "platform/backend/backend_http.h"

enum class Order { ascending, descending };
enum class Nulls { unspecified, first, last };

struct UpsertOptions {
    // Columns of the unique constraint, e.g. "owner_id,contact_id"; the primary key when empty.
    QString onConflict;
    // Keep the existing row instead of merging into it.
    bool ignoreDuplicates = false;
};

// One table request, built by chaining: from("messages").select("id,body").eq("chat_id", id)
// .order("created_at", Order::descending).limit(50), then execute(), single() or maybeSingle().
// Values are sent exactly as given; a read whose address would grow too long is split at its
// longest "in" list and the parts are joined again.
class TableQuery {
public:
    TableQuery(BackendHttp& http, QString table, int maxUrlLength);

    // On a read, the columns to read; after a write, the columns of the affected rows to return.
    TableQuery& select(const QString& columns = QStringLiteral("*"));
    // One row (an object) or several (an array).
    TableQuery& insert(const QJsonValue& rows);
    TableQuery& upsert(const QJsonValue& rows, UpsertOptions options = {});
    TableQuery& update(const QJsonObject& values);
    TableQuery& remove();

    TableQuery& eq(const QString& column, const QJsonValue& value) { return filter(column, "eq", value); }
    TableQuery& neq(const QString& column, const QJsonValue& value) { return filter(column, "neq", value); }
    TableQuery& lt(const QString& column, const QJsonValue& value) { return filter(column, "lt", value); }
    TableQuery& lte(const QString& column, const QJsonValue& value) { return filter(column, "lte", value); }
    TableQuery& gt(const QString& column, const QJsonValue& value) { return filter(column, "gt", value); }
    TableQuery& gte(const QString& column, const QJsonValue& value) { return filter(column, "gte", value); }
    // "*" stands for "%" in patterns.
    TableQuery& like(const QString& column, const QString& pattern) {
        return filter(column, "like", pattern);
    }
    TableQuery& ilike(const QString& column, const QString& pattern) {
        return filter(column, "ilike", pattern);
    }
    // A POSIX regular expression, case-insensitive; "*" keeps its meaning here.
    TableQuery& imatch(const QString& column, const QString& pattern) {
        return filter(column, "imatch", pattern);
    }
    // null, true or false.
    TableQuery& is(const QString& column, const QJsonValue& value) { return filter(column, "is", value); }
    TableQuery& in(const QString& column, const QList<QJsonValue>& values);
    TableQuery& in(const QString& column, const QStringList& values);

    TableQuery& order(const QString& column, Order direction = Order::descending,
                      Nulls nulls = Nulls::unspecified);
    TableQuery& limit(int count);
    TableQuery& offset(int count);
    // Rows from..to, both included.
    TableQuery& range(int from, int to);
    // Fails with "El servidor no responde. Comprueba tu conexión." when the answer takes longer.
    TableQuery& timeout(std::chrono::milliseconds limit);

    // The rows: read, or returned by a write with select(); empty otherwise.
    QCoro::Task<QJsonArray> execute() const;
    // Exactly one row, else the backend's PGRST116 error.
    QCoro::Task<QJsonObject> single() const;
    // No row gives none; more than one is a PGRST116 error.
    QCoro::Task<std::optional<QJsonObject>> maybeSingle() const;

    enum class Shape { many, single, maybeSingle };
    // The requests execute(), single() or maybeSingle() send (one, or several for a split read).
    QList<HttpRequest> requests(Shape shape) const;

private:
    enum class Method { read, insert, upsert, update, remove };
    struct Filter {
        QString column;
        QString op;
        QString text;
        QList<QJsonValue> list;  // for "in"
    };
    struct OrderTerm {
        QString column;
        Order direction;
        Nulls nulls;
    };

    TableQuery& filter(const QString& column, const char* op, const QJsonValue& value);
    bool isRead() const { return method_ == Method::read; }
    HttpRequest build(Shape shape, const QList<Filter>& filters, std::optional<int> limit,
                      std::optional<int> offset) const;
    QList<QList<Filter>> splitFilters() const;
    bool isSplit() const { return splitFilters().size() > 1; }
    // Rows of a split read, joined, ordered and cut like the single read would be.
    QJsonArray joinParts(QList<QJsonArray> parts) const;

    static QCoro::Task<QJsonArray> runMany(TableQuery query);
    static QCoro::Task<QJsonObject> runSingle(TableQuery query);
    static QCoro::Task<std::optional<QJsonObject>> runMaybeSingle(TableQuery query);
    static QCoro::Task<QList<QJsonArray>> fetchParts(TableQuery query, Shape shape);

    BackendHttp* http_;
    QString table_;
    int maxUrlLength_;
    Method method_ = Method::read;
    std::optional<QString> columns_;
    QJsonValue body_;
    UpsertOptions upsert_;
    QList<Filter> filters_;
    QList<OrderTerm> orders_;
    std::optional<int> limit_;
    std::optional<int> offset_;
    std::optional<std::chrono::milliseconds> timeout_;
};
