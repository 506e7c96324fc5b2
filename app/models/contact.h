/*
 * Defines two records, one for a saved contact and one for a chat member. fromMap reads a JSON row
 * into Fields, the constructor stores it in f_, and const getters hand it out. Fallbacks for
 * absent keys are applied in fromMap, so an object built straight from Fields keeps what it was
 * given.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `contacts`.
class Contact {
public:
    static constexpr char kRecordName[] = "Contact";

    struct Fields {
        QString contactId{};
        QString nickname{};
        // fromMap turns an empty key into no value; the constructor does not, so code that fills
        // Fields itself must do so.
        std::optional<QString> verifiedKey{};  // identity text recorded when the owner verified
    };

    explicit Contact(Fields fields) : f_(std::move(fields)) {}
    static Contact fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& contactId() const { return f_.contactId; }
    const QString& nickname() const { return f_.nickname; }
    const std::optional<QString>& verifiedKey() const { return f_.verifiedKey; }

private:
    Fields f_;
};

// A row of `chat_members`.
class Member {
public:
    static constexpr char kRecordName[] = "Member";

    struct Fields {
        QString userId{};
        QString role = QStringLiteral("member");
        // A default Fields holds a null QDateTime here; the epoch is supplied by fromMap.
        QDateTime lastReadAt{};  // the epoch when the member never read the chat
        std::optional<QString> tag{};
    };

    explicit Member(Fields fields) : f_(std::move(fields)) {}
    static Member fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& userId() const { return f_.userId; }
    const QString& role() const { return f_.role; }
    const QDateTime& lastReadAt() const { return f_.lastReadAt; }
    const std::optional<QString>& tag() const { return f_.tag; }

private:
    Fields f_;
};
