#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <vector>

#include "backend/gateway/pg_error.h"

// Values bound to a statement. Every value from a request travels this way, never in the SQL text.
class SqlParams {
public:
    // Returns the placeholder ("$3") to write into the statement.
    QByteArray add(const QByteArray& value) {
        // libpq reads text parameters up to the first NUL; PostgreSQL text cannot hold one either.
        if (value.contains('\0')) throw PgError("22021", "invalid byte sequence for encoding \"UTF8\": 0x00");
        values_.push_back(value.isNull() ? QByteArray("") : value);
        nulls_.push_back(false);
        return placeholder(values_.size());
    }
    QByteArray add(const QString& value) { return add(value.toUtf8()); }
    QByteArray add(const char* value) { return add(QByteArray(value)); }
    QByteArray addNull() {
        values_.emplace_back();
        nulls_.push_back(true);
        return placeholder(values_.size());
    }

    int size() const { return int(values_.size()); }
    bool isNull(int i) const { return nulls_[size_t(i)]; }
    const QByteArray& value(int i) const { return values_[size_t(i)]; }

private:
    static QByteArray placeholder(size_t n) {
        // The first ones are shared texts: most statements bind only a few values.
        static const std::array<QByteArray, 32> common = [] {
            std::array<QByteArray, 32> out;
            for (size_t i = 0; i < out.size(); ++i) out[i] = "$" + QByteArray::number(qulonglong(i));
            return out;
        }();
        return n < common.size() ? common[n] : "$" + QByteArray::number(qulonglong(n));
    }

    std::vector<QByteArray> values_;
    std::vector<bool> nulls_;
};
