/*
 * Holds the pair of a message id and a user id from one row. fromMap requires both, while the
 * constructor stores whatever Fields it is given.
 */
#pragma once

#include <QJsonObject>
#include <QString>

// A row of `message_views`.
class MessageView {
public:
    static constexpr char kRecordName[] = "MessageView";

    struct Fields {
        QString messageId{};
        QString userId{};
    };

    explicit MessageView(Fields fields) : f_(std::move(fields)) {}
    static MessageView fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& messageId() const { return f_.messageId; }
    const QString& userId() const { return f_.userId; }

private:
    Fields f_;
};
