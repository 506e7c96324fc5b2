/*
 * Defines three records: communities, the chats inside them and chats found by public search. They
 * share one pattern: fromMap reads a JSON row into a nested Fields, the explicit constructor moves
 * that into f_, and const getters expose it. There are no setters, so a changed record is built
 * from an edited copy of fields(). The constructors check nothing; required ids are enforced in
 * fromMap.
 */
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `my_communities`.
class Community {
public:
    static constexpr char kRecordName[] = "Community";

    struct Fields {
        QString id{};
        QString name{};
        QString description{};
        QString ownerId{};
        // Unset when the row gives no id here, so test it before dereferencing.
        std::optional<QString> announcementId{};
        int chats = 0;
    };

    explicit Community(Fields fields) : f_(std::move(fields)) {}
    static Community fromMap(const QJsonObject& row);

    // Returns a reference into this object, as the text getters do, so do not keep one taken from
    // a temporary such as fromMap(row).
    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& name() const { return f_.name; }
    const QString& description() const { return f_.description; }
    const QString& ownerId() const { return f_.ownerId; }
    const std::optional<QString>& announcementId() const { return f_.announcementId; }
    int chats() const { return f_.chats; }

private:
    Fields f_;
};

// A row of `community_chats`.
class CommunityChat {
public:
    static constexpr char kRecordName[] = "CommunityChat";

    struct Fields {
        QString id{};
        QString title{};
        int members = 0;
        bool joined = false;
        bool isAnnouncement = false;
    };

    explicit CommunityChat(Fields fields) : f_(std::move(fields)) {}
    static CommunityChat fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& title() const { return f_.title; }
    int members() const { return f_.members; }
    bool joined() const { return f_.joined; }
    bool isAnnouncement() const { return f_.isAnnouncement; }

private:
    Fields f_;
};

// A row of `search_public_chats`.
class PublicChat {
public:
    static constexpr char kRecordName[] = "PublicChat";

    struct Fields {
        QString id{};
        // Kept as text rather than an enum; the same default is repeated in fromMap, so change
        // both together.
        QString kind = QStringLiteral("channel");
        QString title{};
        QString username{};
        std::optional<QString> avatarUrl{};
        int members = 0;
        bool joined = false;
    };

    explicit PublicChat(Fields fields) : f_(std::move(fields)) {}
    static PublicChat fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& kind() const { return f_.kind; }
    const QString& title() const { return f_.title; }
    const QString& username() const { return f_.username; }
    const std::optional<QString>& avatarUrl() const { return f_.avatarUrl; }
    int members() const { return f_.members; }
    bool joined() const { return f_.joined; }

private:
    Fields f_;
};
