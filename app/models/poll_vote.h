#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// A row of `poll_votes`: the option indexes one user chose.
class PollVote {
public:
    static constexpr char kRecordName[] = "PollVote";

    struct Fields {
        QString messageId{};
        QString userId{};
        QList<int> options{};
    };

    explicit PollVote(Fields fields) : f_(std::move(fields)) {}
    // The options are written by the voter: anything that is not a list reads as no choice,
    // and an element that is not a usable index is left out.
    static PollVote fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& messageId() const { return f_.messageId; }
    const QString& userId() const { return f_.userId; }
    const QList<int>& options() const { return f_.options; }

private:
    Fields f_;
};
