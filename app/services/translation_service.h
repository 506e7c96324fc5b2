#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "platform/async/errors.h"

class BackendClient;
class Prefs;

struct Translation {
    QString text;
    // The detected language, without a region; empty when the service names none.
    QString source;
};

// A translation that failed; the message is the sentence to show.
class TranslationException : public UserError {
public:
    using UserError::UserError;
    const QString& message() const { return sentence(); }
};

// Translates received message texts through the backend's translate function, caching each result per
// target and message while the process runs. Texts of encrypted chats never leave the device.
class TranslationService {
public:
    static inline const QString kPrefKey = QStringLiteral("translate_target");
    static inline const QString kSecretChatSentence =
        QStringLiteral("Los chats secretos solo se traducen en el móvil, sin salir del dispositivo");
    static inline const QString kUnavailableSentence = QStringLiteral("No se pudo traducir ahora mismo");

    static TranslationService& instance();
    // Over another backend client and preference store (tests); a null backend is the process-wide one.
    TranslationService(BackendClient* backend, Prefs& prefs);

    // The offered targets as (code, Spanish name), in the order the settings show them.
    static const QList<QPair<QString, QString>>& languages();
    // The Spanish name of a code, or the code in upper case when it is not offered.
    static QString nameOf(const QString& code);

    const QString& target() const { return target_; }

    QCoro::Task<> load();
    QCoro::Task<> setTarget(QString code);
    // None when there is nothing to translate or the text already is in the target language.
    QCoro::Task<std::optional<Translation>> translate(QString text, QString messageId, bool encrypted);

private:
    QCoro::Task<std::optional<Translation>> ask(QString text);

    BackendClient* backend_;
    Prefs& prefs_;
    QString target_ = QStringLiteral("es");
    QHash<QString, Translation> cache_;
};
