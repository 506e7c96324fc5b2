/*
 * Holds a chat folder as a record without setters, which refers to its chats by id only.
 */
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// A row of `chat_folders`.
class ChatFolder {
public:
    static constexpr char kRecordName[] = "ChatFolder";

    // Keep this order in step with the initialiser in fromMap(), which must follow it to compile.
    struct Fields {
        QString id{};
        QString name{};
        QStringList chatIds{};
        int position = 0;
    };

    explicit ChatFolder(Fields fields) : f_(std::move(fields)) {}
    static ChatFolder fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& id() const { return f_.id; }
    const QString& name() const { return f_.name; }
    const QStringList& chatIds() const { return f_.chatIds; }
    int position() const { return f_.position; }

private:
    Fields f_;
};
