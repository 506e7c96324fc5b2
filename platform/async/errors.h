#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

// An operation failed for the user; the message is the finished sentence to show.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& sentence)
        : std::runtime_error(sentence.toStdString()), sentence_(sentence) {}
    const QString& sentence() const { return sentence_; }

private:
    QString sentence_;
};

// Type name and text of any caught failure, for log lines.
QString errorTypeName(const std::exception_ptr& error);
QString errorMessage(const std::exception_ptr& error);
