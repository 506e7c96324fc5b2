/*
 * Carries one scheduled message as a value with read-only accessors, filled from a row by fromMap
 * or directly through Fields.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// A row of `scheduled_messages`.
class ScheduledMessage {
public:
    static constexpr char kRecordName[] = "ScheduledMessage";

    struct Fields {
        QString id{};
        QString body{};
        // Invalid by default, so code that builds Fields by hand has to set it; fromMap does so.
        QDateTime sendAt{};
    };

    explicit ScheduledMessage(Fields fields) : f_(std::move(fields)) {}
    static ScheduledMessage fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& body() const { return f_.body; }
    const QDateTime& sendAt() const { return f_.sendAt; }

private:
    Fields f_;
};
