#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// One row of `messages`, or such a row with its decrypted payload applied.
class Message {
public:
    static constexpr char kRecordName[] = "Message";

    struct Fields {
        QString id{};
        QString chatId{};
        QString senderId{};
        QString kind = QStringLiteral("text");
        std::optional<QString> body{};
        std::optional<QString> attachmentPath{};
        std::optional<QString> attachmentName{};
        std::optional<qint64> attachmentSize{};
        std::optional<QString> attachmentMime{};
        std::optional<QString> replyTo{};
        std::optional<QString> forwardedFrom{};
        bool pinned = false;
        bool deleted = false;
        std::optional<QDateTime> editedAt{};
        QDateTime createdAt{};
        QJsonObject meta{};
        bool viewOnce = false;
        std::optional<QDateTime> expiresAt{};
        std::optional<QString> cipher{};
        int views = 0;
    };

    // The decrypted parts of a sealed message. The body always replaces the row's body;
    // the other values replace the row's only where they are given.
    struct Plain {
        std::optional<QString> body{};
        std::optional<QString> forwardedFrom{};
        std::optional<QJsonObject> meta{};
        std::optional<QString> mime{};
        std::optional<QString> name{};
        std::optional<qint64> size{};
    };

    explicit Message(Fields fields) : f_(std::move(fields)) {}
    // Throws RowError when a required key is missing or a value has the wrong type.
    static Message fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& chatId() const { return f_.chatId; }
    const QString& senderId() const { return f_.senderId; }
    const QString& kind() const { return f_.kind; }
    const std::optional<QString>& body() const { return f_.body; }
    const std::optional<QString>& attachmentPath() const { return f_.attachmentPath; }
    const std::optional<QString>& attachmentName() const { return f_.attachmentName; }
    std::optional<qint64> attachmentSize() const { return f_.attachmentSize; }
    const std::optional<QString>& attachmentMime() const { return f_.attachmentMime; }
    const std::optional<QString>& replyTo() const { return f_.replyTo; }
    const std::optional<QString>& forwardedFrom() const { return f_.forwardedFrom; }
    bool pinned() const { return f_.pinned; }
    bool deleted() const { return f_.deleted; }
    const std::optional<QDateTime>& editedAt() const { return f_.editedAt; }
    const QDateTime& createdAt() const { return f_.createdAt; }
    const QJsonObject& meta() const { return f_.meta; }
    bool viewOnce() const { return f_.viewOnce; }
    const std::optional<QDateTime>& expiresAt() const { return f_.expiresAt; }
    const std::optional<QString>& cipher() const { return f_.cipher; }
    int views() const { return f_.views; }

    bool hasText() const;
    bool isImage() const;
    bool isVoice() const;
    bool isFile() const;
    bool isVideoNote() const;
    bool isVideo() const;
    bool isSticker() const;
    bool isPoll() const;
    bool isEvent() const;
    bool isLocation() const;
    bool isSystem() const;
    bool isExpired(const QDateTime& now = QDateTime::currentDateTime()) const;

    // Meta values are written by the sender: a value of the wrong type reads as absent.
    qint64 durationMs() const;
    QStringList pollOptions() const;
    bool pollAnonymous() const;

    // One line for replies, pinned bars and quotes.
    QString previewText() const;

    Message withPlain(const Plain& plain) const;

private:
    bool hasAttachment() const { return f_.attachmentPath.has_value(); }

    Fields f_;
};

// True for a mime type starting "video/" or a name ending in a video extension.
bool looksLikeVideo(const std::optional<QString>& mime, const std::optional<QString>& name);
