#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A user's public profile.
class Profile {
public:
    static constexpr char kRecordName[] = "Profile";

    struct Fields {
        QString id{};
        std::optional<QString> username{};
        QString displayName = QStringLiteral("Usuario");
        std::optional<QString> avatarUrl{};
        QString bio{};
        std::optional<QDateTime> lastSeen{};
        bool showLastSeen = true;
        bool readReceipts = true;
        bool isBot = false;
    };

    explicit Profile(Fields fields) : f_(std::move(fields)) {}
    // Throws RowError when the id is missing or a value has the wrong type.
    static Profile fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const std::optional<QString>& username() const { return f_.username; }
    const QString& displayName() const { return f_.displayName; }
    const std::optional<QString>& avatarUrl() const { return f_.avatarUrl; }
    const QString& bio() const { return f_.bio; }
    const std::optional<QDateTime>& lastSeen() const { return f_.lastSeen; }
    bool showLastSeen() const { return f_.showLastSeen; }
    bool readReceipts() const { return f_.readReceipts; }
    bool isBot() const { return f_.isBot; }

    // Seen less than two whole minutes ago; a last-seen time in the future counts as online.
    bool isOnline(const QDateTime& now = QDateTime::currentDateTime()) const;

private:
    Fields f_;
};
