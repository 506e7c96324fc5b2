/*
 * Holds the three texts of one reaction behind read-only accessors. The constructor takes its
 * values unchecked; fromMap is the way in that checks a backend row.
 */
#pragma once

#include <QJsonObject>
#include <QString>

// A row of `reactions`; an empty emoji is a withdrawn reaction.
class Reaction {
public:
    // readRow writes this name to the log when it drops a row.
    static constexpr char kRecordName[] = "Reaction";

    struct Fields {
        QString messageId{};
        QString userId{};
        QString emoji{};
    };

    explicit Reaction(Fields fields) : f_(std::move(fields)) {}
    static Reaction fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& messageId() const { return f_.messageId; }
    const QString& userId() const { return f_.userId; }
    const QString& emoji() const { return f_.emoji; }

private:
    Fields f_;
};
