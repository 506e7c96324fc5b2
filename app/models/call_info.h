/*
 * Holds a call and a call link as records that offer no setters. Each is built from a filled
 * Fields, either directly or through fromMap(), and then read through accessors. To change one,
 * copy fields(), edit the copy and construct a new record.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `calls`.
class CallInfo {
public:
    static constexpr char kRecordName[] = "CallInfo";

    // fromMap() names these members in its initialiser, and C++ requires that to follow the
    // declaration order, so reorder both together.
    struct Fields {
        QString id{};
        QString chatId{};
        QString startedBy{};
        bool video = false;
        QDateTime startedAt{};
        std::optional<QDateTime> endedAt{};  // none while the call runs
    };

    explicit CallInfo(Fields fields) : f_(std::move(fields)) {}
    static CallInfo fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    // Like the other reference accessors, this points into the record and is valid only while the
    // record lives.
    const QString& id() const { return f_.id; }
    const QString& chatId() const { return f_.chatId; }
    const QString& startedBy() const { return f_.startedBy; }
    bool video() const { return f_.video; }
    const QDateTime& startedAt() const { return f_.startedAt; }
    const std::optional<QDateTime>& endedAt() const { return f_.endedAt; }

private:
    Fields f_;
};

// A row of `call_links`.
class CallLink {
public:
    static constexpr char kRecordName[] = "CallLink";

    struct Fields {
        QString id{};
        QString code{};
        QString name{};
        bool approval = true;  // joining needs the owner's approval
    };

    explicit CallLink(Fields fields) : f_(std::move(fields)) {}
    static CallLink fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& code() const { return f_.code; }
    const QString& name() const { return f_.name; }
    bool approval() const { return f_.approval; }

    QString displayName() const;

private:
    Fields f_;
};
