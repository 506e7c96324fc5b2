#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `events`.
class ChatEvent {
public:
    static constexpr char kRecordName[] = "ChatEvent";

    struct Fields {
        QString id{};
        QString chatId{};
        QString createdBy{};
        QString title{};
        QString description{};
        QString location{};
        QDateTime startsAt{};
        std::optional<QDateTime> endsAt{};
        bool isCall = false;
        bool video = false;
        bool cancelled = false;
    };

    explicit ChatEvent(Fields fields) : f_(std::move(fields)) {}
    static ChatEvent fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& chatId() const { return f_.chatId; }
    const QString& createdBy() const { return f_.createdBy; }
    const QString& title() const { return f_.title; }
    const QString& description() const { return f_.description; }
    const QString& location() const { return f_.location; }
    const QDateTime& startsAt() const { return f_.startsAt; }
    const std::optional<QDateTime>& endsAt() const { return f_.endsAt; }
    bool isCall() const { return f_.isCall; }
    bool video() const { return f_.video; }
    bool cancelled() const { return f_.cancelled; }

    // Over once its end, or two hours after its start when it has no end, has passed.
    bool isPast(const QDateTime& now = QDateTime::currentDateTime()) const;
    // A call event can be joined from ten minutes before its start until its end
    // (three hours after the start when it has none), unless it was cancelled.
    bool callOpen(const QDateTime& now = QDateTime::currentDateTime()) const;

private:
    Fields f_;
};

// A row of `event_rsvps`: one user's answer to an event.
class Rsvp {
public:
    static constexpr char kRecordName[] = "Rsvp";

    struct Fields {
        QString eventId{};
        QString userId{};
        QString status = QStringLiteral("going");  // "going", "maybe" or "no"
    };

    explicit Rsvp(Fields fields) : f_(std::move(fields)) {}
    static Rsvp fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& eventId() const { return f_.eventId; }
    const QString& userId() const { return f_.userId; }
    const QString& status() const { return f_.status; }

private:
    Fields f_;
};
