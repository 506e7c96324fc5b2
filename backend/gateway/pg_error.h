#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// A failed statement, with the fields the REST error JSON carries.
class PgError : public std::exception {
public:
    PgError(QByteArray sqlstate, QString message, QString detail = {}, QString hint = {})
        : sqlstate_(std::move(sqlstate)),
          message_(std::move(message)),
          detail_(std::move(detail)),
          hint_(std::move(hint)),
          what_(message_.toStdString()) {}

    const QByteArray& sqlstate() const { return sqlstate_; }
    const QString& message() const { return message_; }
    const QString& detail() const { return detail_; }
    const QString& hint() const { return hint_; }
    // The server could not be reached or the connection broke.
    bool isConnectionFailure() const { return sqlstate_.startsWith("08"); }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QByteArray sqlstate_;
    QString message_, detail_, hint_;
    std::string what_;
};
