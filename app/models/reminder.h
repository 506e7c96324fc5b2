/*
 * Carries one reminder as a value with read-only accessors. fromMap fills it from a row, and the
 * constructor takes ready fields as they are.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `reminders`; the note is read and opened by the chat service.
class Reminder {
public:
    static constexpr char kRecordName[] = "Reminder";

    struct Fields {
        QString id{};
        // No value when the row has no message_id or a null one, which differs from an empty text.
        std::optional<QString> messageId{};
        QDateTime remindAt{};
        QString note{};
    };

    explicit Reminder(Fields fields) : f_(std::move(fields)) {}
    static Reminder fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const std::optional<QString>& messageId() const { return f_.messageId; }
    const QDateTime& remindAt() const { return f_.remindAt; }
    const QString& note() const { return f_.note; }

private:
    Fields f_;
};
