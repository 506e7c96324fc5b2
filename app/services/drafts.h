#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <optional>

#include "platform/async/notifier.h"

class Prefs;
class SecureStore;

// The unsent composer text of each chat, kept across restarts under "draft:" + chat id. The
// texts are sealed under a key kept in the secure store: a draft is message content.
class Drafts : public Notifier {
    Q_OBJECT
public:
    static inline const QString kPrefix = QStringLiteral("draft:");
    static inline const QString kKeyName = QStringLiteral("velkaro_drafts_key");

    static Drafts& instance();
    // Over another preference and secure store (tests).
    Drafts(Prefs& prefs, SecureStore& secureStore);

    QCoro::Task<> load();
    std::optional<QString> of(const QString& chatId) const;
    // A blank text clears the draft. Before load only the memory copy changes.
    QCoro::Task<> set(QString chatId, QString text);
    // Forgets the memory copy; the stored keys go with the wipe of the whole store.
    void clearAll();

private:
    QString seal(const QString& chatId, const QString& text) const;
    std::optional<QString> open(const QString& chatId, const QString& stored) const;

    Prefs* prefs_ = nullptr;
    Prefs& store_;
    SecureStore& secureStore_;
    QByteArray key_;
    QHash<QString, QString> drafts_;
};
