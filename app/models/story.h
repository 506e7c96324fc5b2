/*
 * Carries one story as a value with read-only accessors. The optional fields keep an absent column
 * apart from an empty text, and isImage combines two fields into the test for a picture.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A row of `stories`; the query returns only stories that have not expired.
class Story {
public:
    static constexpr char kRecordName[] = "Story";

    struct Fields {
        QString id{};
        QString userId{};
        // The same default as in fromMap, so a story built by hand and one read from a row without
        // a kind agree.
        QString kind = QStringLiteral("text");
        std::optional<QString> body{};
        std::optional<QString> mediaPath{};
        std::optional<QString> bg{};  // hex colour of a text story
        QDateTime createdAt{};
    };

    explicit Story(Fields fields) : f_(std::move(fields)) {}
    static Story fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& userId() const { return f_.userId; }
    const QString& kind() const { return f_.kind; }
    const std::optional<QString>& body() const { return f_.body; }
    const std::optional<QString>& mediaPath() const { return f_.mediaPath; }
    const std::optional<QString>& bg() const { return f_.bg; }
    const QDateTime& createdAt() const { return f_.createdAt; }

    // True guarantees that mediaPath() holds a value. A row of kind "image" without media_path
    // gives false.
    bool isImage() const { return f_.kind == QLatin1String("image") && f_.mediaPath.has_value(); }

private:
    Fields f_;
};
