/*
 * Wraps a libpq result so that copies share it and the last one frees it. Values are copied out,
 * so they outlive it. Without a result the counts are 0, but reading a cell or column name needs
 * one.
 */
#pragma once

#include <libpq-fe.h>

#include <QByteArray>
#include <QString>
#include <memory>

// A finished statement's rows, all in text form.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* r) : r_(r, &PQclear) {}

    int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
    int columns() const { return r_ ? PQnfields(r_.get()) : 0; }
    bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) == 1; }
    QByteArray value(int row, int col) const {
        return QByteArray(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
    }
    QString text(int row, int col) const { return QString::fromUtf8(value(row, col)); }
    bool boolean(int row, int col) const {
        // PostgreSQL writes booleans as t or f; null reads as false.
        return !isNull(row, col) && PQgetvalue(r_.get(), row, col)[0] == 't';
    }
    // Commands without a row count give an empty string, hence 0.
    qint64 affected() const { return r_ ? QByteArray(PQcmdTuples(r_.get())).toLongLong() : 0; }
    QByteArray columnName(int col) const { return PQfname(r_.get(), col); }

private:
    std::shared_ptr<PGresult> r_;
};
