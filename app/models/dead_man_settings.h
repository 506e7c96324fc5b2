#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// The user's dead-man's switch, built field by field by the chat service and by its screen.
class DeadManSettings {
public:
    struct Fields {
        bool enabled = false;
        int days = 7;  // days without opening the program before it fires
        bool sendMessage = false;
        bool deleteAccount = false;
        std::optional<QDateTime> sentAt{};  // none while it has not fired
        QStringList recipients{};           // user ids of the letters not yet released
        QString message{};
    };

    DeadManSettings() = default;
    explicit DeadManSettings(Fields fields) : f_(std::move(fields)) {}

    const Fields& fields() const { return f_; }
    bool enabled() const { return f_.enabled; }
    int days() const { return f_.days; }
    bool sendMessage() const { return f_.sendMessage; }
    bool deleteAccount() const { return f_.deleteAccount; }
    const std::optional<QDateTime>& sentAt() const { return f_.sentAt; }
    const QStringList& recipients() const { return f_.recipients; }
    const QString& message() const { return f_.message; }

private:
    Fields f_;
};
